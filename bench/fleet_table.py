"""Prints bench/fleet.sh's figures as one Markdown table: each figure beside
its ceiling from the same run, with the target it should meet."""
import sys

r = {}
for line in open(sys.argv[1]):
    key, _, value = line.strip().partition("=")
    r[key] = float(value)
sizes = [int(size) for size in sys.argv[2:]]


def fmt(value):
    if value is None:
        return "-"
    return f"{value:,.0f}" if abs(value) >= 100 else f"{value:.2f}"


def phase(name):
    """What a driver phase left out: failures and requests never sent."""
    notes = []
    if r.get(f"{name}_failed"):
        notes.append(f"{r[name + '_failed']:.0f} failed")
    if r.get(f"{name}_unsent"):
        notes.append(f"{r[name + '_unsent']:.0f} not sent in time")
    return ", ".join(notes)


print("| fleet | figure | value | unit | ceiling, same run | ceiling value | ratio | target | left out |")
print("|---|---|---|---|---|---|---|---|---|")
for size in sizes:
    p = f"n{size}"
    recovery_target = "≤ 3 s" if size <= 1000 else "≤ 10 s" if size <= 10000 else ""
    rows = [
        ("registration over HTTP, mean of the last 50", r[f"{p}_reg_last_mean_ms"], "ms",
         "the first 50", r[f"{p}_reg_first_mean_ms"], "ratio ≤ 1.5" if size <= 1000 else "ratio ≤ 2" if size <= 10000 else "",
         ", ".join(filter(None, [phase(f"{p}_reg_first"), phase(f"{p}_reg_last")]))),
        ("fleet recovery: all dead, 1 heartbeat each, 32 in flight, until all answered",
         r[f"{p}_recovery_seconds"], "s", "the same, all alive", r[f"{p}_alive_seconds"], recovery_target,
         phase(f"{p}_recovery")),
        ("fleet recovery p99", r[f"{p}_recovery_p99_ms"], "ms", "the same, all alive", r[f"{p}_alive_p99_ms"],
         "", ""),
        ("fleet recovery: heartbeats answered 200", r[f"{p}_recovery_count"], "", "nodes", r[f"{p}_nodes"],
         "ratio 1, none failing", ""),
        ("heartbeats/s at saturation (wrk 4 threads, 64 connections)", r[f"{p}_hb_rate"], "/s",
         "GET /healthz/s", r[f"{p}_healthz_rate"], "ratio ≥ 0.5",
         f"{r[p + '_hb_errors']:.0f} errors" if r[f"{p}_hb_errors"] else ""),
        ("heartbeats/s at saturation", r[f"{p}_hb_rate"], "/s", "bare last_seen commits/s", r[f"{p}_bare_rate"],
         "", ""),
        ("heartbeats/s at saturation (wrk 2 threads, 32 connections)", r[f"{p}_hb_2t_rate"], "/s",
         "GET /healthz/s, same load", r[f"{p}_healthz_2t_rate"], "ratio ≥ 0.5",
         f"{r[p + '_hb_2t_errors']:.0f} errors" if r[f"{p}_hb_2t_errors"] else ""),
        ("heartbeat p99 at 3,300/s asked, open loop", r[f"{p}_hb_fixed_p99_ms"], "ms",
         "GET /healthz p99 at 3,300/s", r[f"{p}_healthz_fixed_p99_ms"], "≤ 10 ms",
         phase(f"{p}_hb_fixed")),
        ("heartbeat p50 at 3,300/s asked", r[f"{p}_hb_fixed_p50_ms"], "ms",
         "GET /healthz p50 at 3,300/s", r[f"{p}_healthz_fixed_p50_ms"], "", ""),
        ("heartbeats/s answered at 3,300/s asked", r[f"{p}_hb_fixed_rate"], "/s", "rate asked", 3300, "", ""),
    ]
    for figure, value, unit, ceiling, top, target, left_out in rows:
        ratio = "-" if not top else f"{value / top:.2f}"
        print(f"| {size:,} | {figure} | {fmt(value)} | {unit} | {ceiling} | {fmt(top)} | {ratio} | {target} | {left_out} |")
