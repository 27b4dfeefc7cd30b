-- perf_traces without the retired llm_start_at column and with the provider, route and prompt
-- columns; rows keep their ids, times and, where the old table already had them, those columns.
-- Every press type is allowed, so a table that already holds later kinds still upgrades. Runs
-- inside the upgrade's transaction.

DROP TABLE IF EXISTS perf_traces_v2;
CREATE TABLE perf_traces_v2 (
    id                INTEGER PRIMARY KEY AUTOINCREMENT,
    trace_id          TEXT,
    task_id           TEXT,
    press_type        TEXT NOT NULL CHECK (press_type IN ('short', 'long', 'help_me_do', 'translation')),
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
-- An older table may or may not have the provider, route and prompt columns. Each is read in a
-- subquery on the same row: SQLite resolves a name in the nearest scope that has it, so a column
-- the old table has is read from it, and one it lacks falls through to the NULL of `absent`.
INSERT INTO perf_traces_v2 (
    id, trace_id, task_id, press_type, record_start_at, record_end_at, asr_start_at, asr_end_at,
    organize_start_at, organize_end_at, inject_start_at, inject_end_at, result, error_code,
    asr_provider, llm_provider, route_domain, route_scene, prompt_version, created_at)
SELECT
    old.id, old.trace_id, old.task_id, old.press_type, old.record_start_at, old.record_end_at,
    old.asr_start_at, old.asr_end_at, old.organize_start_at, old.organize_end_at, old.inject_start_at,
    old.inject_end_at, old.result, old.error_code,
    (SELECT asr_provider FROM perf_traces AS kept WHERE kept.id = old.id),
    (SELECT llm_provider FROM perf_traces AS kept WHERE kept.id = old.id),
    (SELECT route_domain FROM perf_traces AS kept WHERE kept.id = old.id),
    (SELECT route_scene FROM perf_traces AS kept WHERE kept.id = old.id),
    (SELECT prompt_version FROM perf_traces AS kept WHERE kept.id = old.id),
    old.created_at
FROM perf_traces AS old
CROSS JOIN (SELECT NULL AS asr_provider, NULL AS llm_provider, NULL AS route_domain, NULL AS route_scene,
                   NULL AS prompt_version) AS absent;
-- Keep the AUTOINCREMENT counter, so an id deleted before the upgrade is never handed out again.
INSERT INTO sqlite_sequence (name, seq)
SELECT 'perf_traces_v2', 0 WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'perf_traces_v2');
UPDATE sqlite_sequence
SET seq = max(seq, ifnull((SELECT max(seq) FROM sqlite_sequence WHERE name = 'perf_traces'), 0))
WHERE name = 'perf_traces_v2';
DROP TABLE perf_traces;
ALTER TABLE perf_traces_v2 RENAME TO perf_traces;
CREATE INDEX IF NOT EXISTS idx_perf_traces_trace_id ON perf_traces (trace_id);
