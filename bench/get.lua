-- wrk script for a plain GET (healthz, nginx): only the summary line.
dofile(os.getenv("VORLA_BENCH_REPORT"))
