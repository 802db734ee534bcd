// The schema of mirv.db as five numbered migrations. Every statement can run again safely:
// tables and indexes carry IF NOT EXISTS, an ALTER that would add an existing column is
// skipped by the runner, the seed writes only into an empty table and the legacy mapping
// touches only rows still at 0.

export interface Migration {
  version: number;
  statements: string[];
}

export const SCHEMA_VERSION = 5;

/** ALTER TABLE <table> ADD COLUMN <column> at the very start of a statement, any letter case. */
export const ALTER_ADD_COLUMN_PATTERN = /^ALTER\s+TABLE\s+([A-Za-z_][A-Za-z0-9_]*)\s+ADD\s+COLUMN\s+([A-Za-z_][A-Za-z0-9_]*)/i;

const V1: string[] = [
  `CREATE TABLE IF NOT EXISTS tasks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    title TEXT NOT NULL DEFAULT '',
    note TEXT NOT NULL DEFAULT '',
    due_at INTEGER NOT NULL DEFAULT 0,
    is_all_day INTEGER NOT NULL DEFAULT 0,
    remind_minutes INTEGER NOT NULL DEFAULT -1,
    priority INTEGER NOT NULL DEFAULT 2,
    category TEXT NOT NULL DEFAULT 'work',
    done INTEGER NOT NULL DEFAULT 0,
    done_at INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL DEFAULT 0,
    updated_at INTEGER NOT NULL DEFAULT 0,
    reminder_id INTEGER NOT NULL DEFAULT -1,
    parent_id INTEGER NOT NULL DEFAULT 0,
    repeat_rule TEXT NOT NULL DEFAULT '',
    nag_minutes INTEGER NOT NULL DEFAULT 0,
    nag_id2 INTEGER NOT NULL DEFAULT -1,
    nag_id3 INTEGER NOT NULL DEFAULT -1
  )`,
  'CREATE INDEX IF NOT EXISTS idx_tasks_due      ON tasks(due_at)',
  'CREATE INDEX IF NOT EXISTS idx_tasks_done     ON tasks(done)',
  'CREATE INDEX IF NOT EXISTS idx_tasks_category ON tasks(category)',
  'CREATE INDEX IF NOT EXISTS idx_tasks_parent   ON tasks(parent_id)',
  `CREATE TABLE IF NOT EXISTS tags (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL DEFAULT '',
    name_key TEXT NOT NULL DEFAULT '',
    color TEXT NOT NULL DEFAULT 'brand',
    created_at INTEGER NOT NULL DEFAULT 0,
    UNIQUE(name_key)
  )`,
  `CREATE TABLE IF NOT EXISTS task_tags (
    task_id INTEGER NOT NULL DEFAULT 0,
    tag_id INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL DEFAULT 0,
    UNIQUE(task_id, tag_id)
  )`,
  'CREATE INDEX IF NOT EXISTS idx_task_tags_tag ON task_tags(tag_id)',
  `CREATE TABLE IF NOT EXISTS habits (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL DEFAULT '',
    freq TEXT NOT NULL DEFAULT 'd',
    color TEXT NOT NULL DEFAULT 'brand',
    remind_minutes INTEGER NOT NULL DEFAULT -1,
    archived INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL DEFAULT 0,
    reminder_id INTEGER NOT NULL DEFAULT -1
  )`,
  `CREATE TABLE IF NOT EXISTS habit_logs (
    habit_id INTEGER NOT NULL DEFAULT 0,
    day_start INTEGER NOT NULL DEFAULT 0,
    done_at INTEGER NOT NULL DEFAULT 0,
    UNIQUE(habit_id, day_start)
  )`,
  'CREATE INDEX IF NOT EXISTS idx_habit_logs_day ON habit_logs(day_start)',
  `CREATE TABLE IF NOT EXISTS focus_sessions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    task_id INTEGER NOT NULL DEFAULT 0,
    start_at INTEGER NOT NULL DEFAULT 0,
    end_at INTEGER NOT NULL DEFAULT 0,
    minutes INTEGER NOT NULL DEFAULT 0,
    plan_minutes INTEGER NOT NULL DEFAULT 25,
    completed INTEGER NOT NULL DEFAULT 0,
    reminder_id INTEGER NOT NULL DEFAULT -1
  )`,
  'CREATE INDEX IF NOT EXISTS idx_focus_start ON focus_sessions(start_at)',
  'CREATE INDEX IF NOT EXISTS idx_focus_task  ON focus_sessions(task_id)',
  `CREATE TABLE IF NOT EXISTS templates (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL DEFAULT '',
    payload TEXT NOT NULL DEFAULT '',
    sort_order INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL DEFAULT 0,
    updated_at INTEGER NOT NULL DEFAULT 0
  )`,
  'CREATE INDEX IF NOT EXISTS idx_templates_sort ON templates(sort_order)',
  `CREATE TABLE IF NOT EXISTS anniversaries (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    title TEXT NOT NULL DEFAULT '',
    date INTEGER NOT NULL DEFAULT 0,
    yearly INTEGER NOT NULL DEFAULT 0,
    remind_days INTEGER NOT NULL DEFAULT -1,
    created_at INTEGER NOT NULL DEFAULT 0,
    reminder_id INTEGER NOT NULL DEFAULT -1
  )`,
  'CREATE INDEX IF NOT EXISTS idx_anniv_created ON anniversaries(created_at)',
];

const V2: string[] = [
  `CREATE TABLE IF NOT EXISTS categories (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL DEFAULT '',
    color TEXT NOT NULL DEFAULT '',
    sort INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL DEFAULT 0
  )`,
  `INSERT INTO categories (id, name, color, sort, created_at)
  SELECT v.id, v.name, v.color, v.sort, 0 FROM (
    SELECT 1 AS id, '工作' AS name, '#A93B2F' AS color, 1 AS sort
    UNION ALL SELECT 2, '生活', '#44607A', 2
    UNION ALL SELECT 3, '学习', '#B07B3E', 3
    UNION ALL SELECT 4, '健康', '#5B7B52', 4
  ) v WHERE NOT EXISTS (SELECT 1 FROM categories)`,
  'ALTER TABLE tasks ADD COLUMN category_id INTEGER NOT NULL DEFAULT 0',
  "UPDATE tasks SET category_id = CASE category WHEN 'work' THEN 1 WHEN 'life' THEN 2 WHEN 'study' THEN 3 WHEN 'health' THEN 4 ELSE 0 END WHERE category_id = 0",
  'CREATE INDEX IF NOT EXISTS idx_tasks_category_id ON tasks(category_id)',
];

const V3: string[] = ['ALTER TABLE tasks ADD COLUMN start_at INTEGER NOT NULL DEFAULT 0'];

const V4: string[] = [
  `CREATE TABLE IF NOT EXISTS subscriptions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL DEFAULT '',
    url TEXT NOT NULL DEFAULT '',
    color TEXT NOT NULL DEFAULT 'brand',
    last_sync_at INTEGER NOT NULL DEFAULT 0,
    etag TEXT NOT NULL DEFAULT ''
  )`,
];

const V5: string[] = [
  // A file that lost its focus_sessions table gets it back here. The table carries
  // `completed` too: the focus log writes and counts it.
  `CREATE TABLE IF NOT EXISTS focus_sessions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    task_id INTEGER NOT NULL DEFAULT 0,
    kind TEXT NOT NULL DEFAULT 'work',
    minutes INTEGER NOT NULL DEFAULT 0,
    started_at INTEGER NOT NULL DEFAULT 0,
    ended_at INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL DEFAULT 0,
    completed INTEGER NOT NULL DEFAULT 0
  )`,
  "ALTER TABLE focus_sessions ADD COLUMN kind TEXT NOT NULL DEFAULT 'work'",
  'ALTER TABLE focus_sessions ADD COLUMN started_at INTEGER NOT NULL DEFAULT 0',
  'ALTER TABLE focus_sessions ADD COLUMN ended_at INTEGER NOT NULL DEFAULT 0',
  'ALTER TABLE focus_sessions ADD COLUMN created_at INTEGER NOT NULL DEFAULT 0',
  'CREATE INDEX IF NOT EXISTS idx_focus_started ON focus_sessions(started_at)',
  `CREATE TABLE IF NOT EXISTS review_logs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    day INTEGER NOT NULL DEFAULT 0,
    note TEXT NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL DEFAULT 0
  )`,
  'ALTER TABLE anniversaries ADD COLUMN calendar_type INTEGER NOT NULL DEFAULT 0',
  'ALTER TABLE anniversaries ADD COLUMN lunar_leap INTEGER NOT NULL DEFAULT 0',
];

/**
 * Indexes that serve the pages' and the agent server's task queries. They are made at every
 * open, after the migrations, and are not part of any schema version: the tables and
 * `user_version` stay as they are, so every version of the program reads the file (an older
 * one simply keeps them). Each statement is a no-op once its index exists; an index of that
 * name made with other columns (by an earlier version) is made again with these.
 *
 * The two wide ones hold every column the lists' counts, conditions and orders read of a task
 * (done, due, all-day, parent, priority): a count or the first cards of a group read the index
 * alone, one short range of it, and never the rows of the tasks they only count.
 */
export const QUERY_INDEXES: readonly string[] = [
  // The timeline's blocks and the agent's scheduled view: a range on the start time.
  'CREATE INDEX IF NOT EXISTS idx_tasks_start ON tasks(start_at)',
  // Open or done tasks by due time: overdue, undated, the quadrants, the plan queue, the
  // agent's list; in due order, then by id (the remaining columns are read from it, never sought).
  'CREATE INDEX IF NOT EXISTS idx_tasks_done_due ON tasks(done, due_at, id, is_all_day, parent_id, priority)',
  // Any task by due time: the counts and the first cards of a day, done ones included.
  'CREATE INDEX IF NOT EXISTS idx_tasks_due_cover ON tasks(due_at, done, is_all_day, parent_id, priority)',
  // Done tasks by completion time, with their weight: the completions of a period, not the whole history.
  'CREATE INDEX IF NOT EXISTS idx_tasks_done_at ON tasks(done, done_at, priority)',
  // Subtask progress per parent and the top-level totals, read from the index alone.
  'CREATE INDEX IF NOT EXISTS idx_tasks_parent_done ON tasks(parent_id, done)',
  // Counts per category (by id and by the older text key), read from the index alone.
  'CREATE INDEX IF NOT EXISTS idx_tasks_category_id_parent_done ON tasks(category_id, parent_id, done)',
  'CREATE INDEX IF NOT EXISTS idx_tasks_category_parent_done ON tasks(category, parent_id, done)',
  // Pending reminders: the fire time of the open tasks that have a reminder, in fire-time order.
  'CREATE INDEX IF NOT EXISTS idx_tasks_remind_at ON tasks((due_at - remind_minutes * 60000)) ' + 'WHERE done = 0 AND remind_minutes >= 0',
];

export const MIGRATIONS: readonly Migration[] = [
  { version: 1, statements: V1 },
  { version: 2, statements: V2 },
  { version: 3, statements: V3 },
  { version: 4, statements: V4 },
  { version: 5, statements: V5 },
];
