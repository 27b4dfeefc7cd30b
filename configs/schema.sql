-- The current layout of app.db, run as one batch on every start. Every statement is guarded, so
-- the batch also succeeds against this layout and against every earlier one; the numbered
-- upgrade files then bring an earlier layout forward.
--
-- Stored times (created_at, applied_at) are local time with a numeric UTC offset and
-- milliseconds, such as 2026-12-15T14:00:00.123+08:00: datetime() reads them as the right
-- instant in every time zone, and the pages can show the local time as it was written.

CREATE TABLE IF NOT EXISTS schema_versions (
    version    TEXT PRIMARY KEY NOT NULL,
    applied_at TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%f', 'now', 'localtime')
      || CASE WHEN julianday('now', 'localtime') < julianday('now') THEN '-' ELSE '+' END
      || printf('%02d:%02d',
                CAST(round(abs(julianday('now', 'localtime') - julianday('now')) * 1440) AS INTEGER) / 60,
                CAST(round(abs(julianday('now', 'localtime') - julianday('now')) * 1440) AS INTEGER) % 60))
);

CREATE TABLE IF NOT EXISTS settings (
    key        TEXT PRIMARY KEY NOT NULL,
    value_json TEXT,
    updated_at TEXT
);

CREATE TABLE IF NOT EXISTS history_records (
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

CREATE INDEX IF NOT EXISTS idx_history_records_trace_id ON history_records (trace_id);
CREATE INDEX IF NOT EXISTS idx_history_records_created_at ON history_records (created_at);
-- The retention purge runs after every task and before every listing. It compares each row's
-- creation instant in UTC (the same expression as here), and only rows that still hold a text
-- are in this index, so a purge with nothing left to clear reads almost nothing.
CREATE INDEX IF NOT EXISTS idx_history_records_text_expiry
    ON history_records (strftime('%Y-%m-%d %H:%M:%f', created_at))
    WHERE raw_asr IS NOT NULL OR final_text IS NOT NULL
       OR window_title IS NOT NULL OR focus_snapshot_json IS NOT NULL;

CREATE TABLE IF NOT EXISTS perf_traces (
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

CREATE INDEX IF NOT EXISTS idx_perf_traces_trace_id ON perf_traces (trace_id);

CREATE TABLE IF NOT EXISTS error_logs (
    id           INTEGER PRIMARY KEY AUTOINCREMENT,
    trace_id     TEXT,
    task_id      TEXT,
    error_code   TEXT,
    stage        TEXT,
    severity     TEXT,
    message      TEXT,
    details_json TEXT,
    created_at   TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%f', 'now', 'localtime')
      || CASE WHEN julianday('now', 'localtime') < julianday('now') THEN '-' ELSE '+' END
      || printf('%02d:%02d',
                CAST(round(abs(julianday('now', 'localtime') - julianday('now')) * 1440) AS INTEGER) / 60,
                CAST(round(abs(julianday('now', 'localtime') - julianday('now')) * 1440) AS INTEGER) % 60))
);

CREATE INDEX IF NOT EXISTS idx_error_logs_trace_id ON error_logs (trace_id);

CREATE TABLE IF NOT EXISTS dictionary_entries (
    id              INTEGER PRIMARY KEY AUTOINCREMENT,
    term            TEXT,
    aliases_json    TEXT,
    type            TEXT DEFAULT 'general',
    layer_json      TEXT,
    scope_json      TEXT,
    priority        INTEGER DEFAULT 50,
    language        TEXT,
    case_sensitive  INTEGER DEFAULT 0,
    style_only      INTEGER DEFAULT 0,
    notes           TEXT,
    is_user_defined INTEGER DEFAULT 1,
    enabled         INTEGER DEFAULT 1,
    created_at      TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%f', 'now', 'localtime')
      || CASE WHEN julianday('now', 'localtime') < julianday('now') THEN '-' ELSE '+' END
      || printf('%02d:%02d',
                CAST(round(abs(julianday('now', 'localtime') - julianday('now')) * 1440) AS INTEGER) / 60,
                CAST(round(abs(julianday('now', 'localtime') - julianday('now')) * 1440) AS INTEGER) % 60)),
    updated_at      TEXT,
    source          TEXT DEFAULT 'manual'
);

CREATE INDEX IF NOT EXISTS idx_dictionary_entries_term ON dictionary_entries (term);
