-- wrk script: heartbeats of registered nodes, each request the next node's
-- id and token. VORLA_BENCH_NODES names a Lua file that sets `nodes`;
-- VORLA_BENCH_DELAY_MS > 0 spaces the requests of each connection (a fixed rate).
dofile(os.getenv("VORLA_BENCH_NODES"))
dofile(os.getenv("VORLA_BENCH_REPORT"))

-- Threads start far apart in the node list (golden-ratio steps), so that a
-- node is heartbeated again only after about a round of all the others: a
-- second heartbeat within the same second writes an unchanged row, which
-- SQLite does not commit to disk.
local threads = 0
function setup(thread)
  thread:set("first", math.floor(threads * 0.618034 * #nodes) % #nodes)
  threads = threads + 1
end

function init(args)
  index = first
end

function request()
  index = index % #nodes + 1
  local node = nodes[index]
  return wrk.format("POST", "/v1/nodes/" .. node.id .. "/heartbeat",
    { ["Authorization"] = "Bearer " .. node.token, ["Content-Length"] = "0" })
end

local delay_ms = tonumber(os.getenv("VORLA_BENCH_DELAY_MS") or "0")
if delay_ms > 0 then
  function delay()
    return delay_ms
  end
end
