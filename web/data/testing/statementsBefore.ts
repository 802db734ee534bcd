// The task statements as they were written before the query indexes, per repository method, in
// the order the method sends them: the answers of today's statements are checked against them,
// and the page-query bench times them.

const RANGE = 'SELECT * FROM tasks WHERE due_at >= $1 AND due_at < $2 AND parent_id = 0 ORDER BY due_at ASC';
const OVERDUE = 'SELECT * FROM tasks WHERE due_at > 0 AND due_at < $1 AND done = 0 AND parent_id = 0 ORDER BY due_at ASC';

export const STATEMENTS_BEFORE = {
  queryRange: [RANGE],
  queryOverdue: [OVERDUE],
  queryOverdueAt: [OVERDUE],
  queryNoDate: ['SELECT * FROM tasks WHERE due_at = 0 AND done = 0 AND parent_id = 0'],
  queryBlocksByStart: ['SELECT * FROM tasks WHERE start_at >= $1 AND start_at < $2 AND parent_id = 0 ORDER BY start_at ASC'],
  queryChildStats: [
    'SELECT parent_id AS parent_id, COUNT(*) AS total, SUM(CASE WHEN done = 1 THEN 1 ELSE 0 END) AS done_cnt FROM tasks WHERE parent_id > 0 GROUP BY parent_id',
  ],
  queryChildren: ['SELECT * FROM tasks WHERE parent_id = $1 ORDER BY id ASC'],
  countByCategory: [
    'SELECT category AS category, COUNT(*) AS total, SUM(CASE WHEN done = 1 THEN 1 ELSE 0 END) AS done_cnt FROM tasks WHERE parent_id = 0 GROUP BY category',
  ],
  countByCategoryId: [
    `SELECT c.id AS category_id, c.name AS name, c.color AS color, c.sort AS sort,
     COUNT(t.id) AS total, SUM(CASE WHEN t.done = 1 THEN 1 ELSE 0 END) AS done_cnt
     FROM categories c LEFT JOIN tasks t ON t.category_id = c.id AND t.parent_id = 0
     GROUP BY c.id
     UNION ALL
     SELECT 0 AS category_id, '' AS name, '' AS color, 0 AS sort,
     COUNT(*) AS total, SUM(CASE WHEN done = 1 THEN 1 ELSE 0 END) AS done_cnt
     FROM tasks WHERE category_id = 0 AND parent_id = 0`,
  ],
  countSummary: [
    'SELECT COUNT(*) AS cnt FROM tasks WHERE parent_id = 0',
    'SELECT COUNT(*) AS cnt FROM tasks WHERE done = 1 AND parent_id = 0',
    'SELECT COUNT(*) AS cnt FROM tasks WHERE due_at > 0 AND due_at < $1 AND done = 0 AND parent_id = 0',
    'SELECT * FROM tasks WHERE due_at >= $1 AND due_at < $2 AND done = 0 AND parent_id = 0',
    'SELECT COUNT(*) AS cnt FROM tasks WHERE due_at >= $1 AND due_at < $2 AND done = 0 AND parent_id = 0',
    'SELECT COUNT(*) AS cnt FROM tasks WHERE due_at = 0 AND done = 0 AND parent_id = 0',
  ],
  queryByCategoryId: ['SELECT * FROM tasks WHERE category_id = $1 AND parent_id = 0 ORDER BY due_at ASC'],
  queryByCategory: ['SELECT * FROM tasks WHERE category = $1 AND parent_id = 0 ORDER BY due_at ASC'],
  queryByKeyword: ['SELECT * FROM tasks WHERE parent_id = 0 AND (title LIKE $1 OR note LIKE $2) ORDER BY due_at ASC LIMIT 100'],
  queryByTokens: [
    'SELECT * FROM tasks WHERE parent_id = 0 AND (title LIKE $1 OR note LIKE $2) AND (title LIKE $3 OR note LIKE $4) ORDER BY due_at ASC LIMIT 100',
  ],
  queryByTagName: [
    `SELECT k.* FROM tasks k
     INNER JOIN task_tags tt ON tt.task_id = k.id
     INNER JOIN tags g ON g.id = tt.tag_id
     WHERE g.name_key = $1 AND k.parent_id = 0
     ORDER BY k.due_at ASC LIMIT 100`,
  ],
  loadAllTaskTags: [
    `SELECT tt.task_id AS task_id, tt.tag_id AS tag_id, g.name AS name, g.color AS color
     FROM task_tags tt
     INNER JOIN tags g ON g.id = tt.tag_id
     INNER JOIN tasks k ON k.id = tt.task_id
     WHERE k.parent_id = 0
     ORDER BY tt.task_id ASC, g.name_key ASC`,
  ],
  queryRepeatSuccessors: [
    'SELECT * FROM tasks WHERE id > $1 AND parent_id = 0 AND repeat_rule = $2 AND title = $3 ORDER BY id ASC LIMIT 100',
  ],
  /** The pending-reminders statement, before the index on the fire time. */
  pendingReminders: [
    'SELECT id, title, note, due_at, is_all_day, remind_minutes, done, reminder_id FROM tasks ' +
      'WHERE done = 0 AND due_at > 0 AND remind_minutes >= 0 ' +
      'AND (due_at - remind_minutes * 60000) >= $2 AND (due_at - remind_minutes * 60000) <= $1 ' +
      'AND IFNULL(reminder_id, -1) <> (due_at - remind_minutes * 60000) ' +
      'ORDER BY (due_at - remind_minutes * 60000) ASC, id ASC LIMIT 500',
  ],
} as const satisfies Record<string, readonly string[]>;
