-- press_type may also be translation: history_records and perf_traces are rebuilt with the full
-- CHECK, keeping every row and the id counters. Runs inside the upgrade's transaction, with
-- foreign keys off.

DROP TABLE IF EXISTS history_records_v5;
CREATE TABLE history_records_v5 (
    id                  INTEGER PRIMARY KEY AUTOINCREMENT,
    trace_id            TEXT,
    task_id             TEXT,
    press_type          TEXT NOT NULL CHECK (press_type IN ('short', 'long', 'help_me_do', 'translation')),
    raw_asr             TEXT,
    final_text          TEXT,
    domain              TEXT,
    scene               TEXT,
    style               TEXT,
    prompt_version      TEXT,
    app_name            TEXT,
    app_executable      TEXT,
    window_title        TEXT,
    focus_snapshot_json TEXT,
    duration_ms         INTEGER,
    output_chars        INTEGER,
    status              TEXT,
    error_code          TEXT,
    created_at          TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%f', 'now', 'localtime')
      || CASE WHEN julianday('now', 'localtime') < julianday('now') THEN '-' ELSE '+' END
      || printf('%02d:%02d',
                CAST(round(abs(julianday('now', 'localtime') - julianday('now')) * 1440) AS INTEGER) / 60,
                CAST(round(abs(julianday('now', 'localtime') - julianday('now')) * 1440) AS INTEGER) % 60))
);
INSERT INTO history_records_v5 (
    id, trace_id, task_id, press_type, raw_asr, final_text, domain, scene, style, prompt_version,
    app_name, app_executable, window_title, focus_snapshot_json, duration_ms, output_chars,
    status, error_code, created_at)
SELECT
    id, trace_id, task_id, press_type, raw_asr, final_text, domain, scene, style, prompt_version,
    app_name, app_executable, window_title, focus_snapshot_json, duration_ms, output_chars,
    status, error_code, created_at
FROM history_records;
-- Keep the AUTOINCREMENT counter, so an id deleted before the upgrade is never handed out again.
INSERT INTO sqlite_sequence (name, seq)
SELECT 'history_records_v5', 0 WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'history_records_v5');
UPDATE sqlite_sequence
SET seq = max(seq, ifnull((SELECT max(seq) FROM sqlite_sequence WHERE name = 'history_records'), 0))
WHERE name = 'history_records_v5';
DROP TABLE history_records;
ALTER TABLE history_records_v5 RENAME TO history_records;
CREATE INDEX IF NOT EXISTS idx_history_records_trace_id ON history_records (trace_id);
CREATE INDEX IF NOT EXISTS idx_history_records_created_at ON history_records (created_at);

DROP TABLE IF EXISTS perf_traces_v5;
CREATE TABLE perf_traces_v5 (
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
INSERT INTO perf_traces_v5 (
    id, trace_id, task_id, press_type, record_start_at, record_end_at, asr_start_at, asr_end_at,
    organize_start_at, organize_end_at, inject_start_at, inject_end_at, result, error_code,
    asr_provider, llm_provider, route_domain, route_scene, prompt_version, created_at)
SELECT
    id, trace_id, task_id, press_type, record_start_at, record_end_at, asr_start_at, asr_end_at,
    organize_start_at, organize_end_at, inject_start_at, inject_end_at, result, error_code,
    asr_provider, llm_provider, route_domain, route_scene, prompt_version, created_at
FROM perf_traces;
-- Keep the AUTOINCREMENT counter, so an id deleted before the upgrade is never handed out again.
INSERT INTO sqlite_sequence (name, seq)
SELECT 'perf_traces_v5', 0 WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'perf_traces_v5');
UPDATE sqlite_sequence
SET seq = max(seq, ifnull((SELECT max(seq) FROM sqlite_sequence WHERE name = 'perf_traces'), 0))
WHERE name = 'perf_traces_v5';
DROP TABLE perf_traces;
ALTER TABLE perf_traces_v5 RENAME TO perf_traces;
CREATE INDEX IF NOT EXISTS idx_perf_traces_trace_id ON perf_traces (trace_id);
