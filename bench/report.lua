-- wrk's summary as one line run.sh reads:
-- RESULT <requests> <seconds> <p50 us> <p99 us> <errors>
function done(summary, latency, requests)
  local errors = summary.errors
  io.write(string.format("RESULT %d %.3f %d %d %d\n", summary.requests, summary.duration / 1e6,
    latency:percentile(50), latency:percentile(99),
    errors.connect + errors.read + errors.write + errors.status + errors.timeout))
end
