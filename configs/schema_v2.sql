-- perf_traces without the retired llm_start_at column and with the provider, route and prompt
-- columns; rows keep their ids and times. Runs inside the upgrade's transaction.

DROP TABLE IF EXISTS perf_traces_v2;
CREATE TABLE perf_traces_v2 (
    id                INTEGER PRIMARY KEY AUTOINCREMENT,
    trace_id          TEXT,
    task_id           TEXT,
    press_type        TEXT NOT NULL CHECK (press_type IN ('short', 'long')),
    record_start_at   TEXT,
    record_end_at     TEXT,
    asr_start_at      TEXT,
    asr_end_at        TEXT,
    organize_start_at TEXT,
    organize_end_at   TEXT,
    inject_start_at   TEXT,
    inject_end_at     TEXT,
    result            TEXT,
    error_code        TEXT,
    asr_provider      TEXT,
    llm_provider      TEXT,
    route_domain      TEXT,
    route_scene       TEXT,
    prompt_version    TEXT,
    created_at        TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%f', 'now', 'localtime')
      || CASE WHEN julianday('now', 'localtime') < julianday('now') THEN '-' ELSE '+' END
      || printf('%02d:%02d',
                CAST(round(abs(julianday('now', 'localtime') - julianday('now')) * 1440) AS INTEGER) / 60,
                CAST(round(abs(julianday('now', 'localtime') - julianday('now')) * 1440) AS INTEGER) % 60))
);
INSERT INTO perf_traces_v2 (
    id, trace_id, task_id, press_type, record_start_at, record_end_at, asr_start_at, asr_end_at,
    organize_start_at, organize_end_at, inject_start_at, inject_end_at, result, error_code, created_at)
SELECT
    id, trace_id, task_id, press_type, record_start_at, record_end_at, asr_start_at, asr_end_at,
    organize_start_at, organize_end_at, inject_start_at, inject_end_at, result, error_code, created_at
FROM perf_traces;
DROP TABLE perf_traces;
ALTER TABLE perf_traces_v2 RENAME TO perf_traces;
CREATE INDEX IF NOT EXISTS idx_perf_traces_trace_id ON perf_traces (trace_id);
