"""brackwell's benchmarks: reading and writing columns against clickhouse-driver and ClickHouse itself,
and DType's own per-row cost against a codec that does no work. Run them with scripts/bench."""
