// @ts-check
// The bare window's page for the on-screen benchmarks: content comparable to what the program
// shows at start, as one static page (no script but the mark): a header, a day strip of seven
// days and 40 task cards (check box, title, a meta line with time, category and tag). It posts
// the wall-clock time of its first animation frame, the frame that draws it, to the bare window
// ("painted <ms>"), as the program's Today marks "today-list-painted".

import { writeFileSync } from 'node:fs';
import { join } from 'node:path';

const esc = (s) => s.replace(/[&<>]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;' })[c]);

export function barePageHtml(cards = 40) {
  const days = ['一', '二', '三', '四', '五', '六', '日']
    .map((d, i) => `<button class="day${i === 2 ? ' day--on' : ''}"><span>周${d}</span><b>${10 + i}</b><i>${(i * 3) % 7}</i></button>`)
    .join('');
  const verbs = ['整理', '回复', '准备', '检查', '预约'];
  const things = ['周报', '邮件', '材料', '账单', '体检'];
  const tags = ['工作', '家', '读书', '会议', '健康'];
  const list = Array.from({ length: cards }, (_, i) => {
    const title = `任务 ${i + 1} ${verbs[i % 5]}${things[(i * 3) % 5]}`;
    const meta = `${String(8 + (i % 12)).padStart(2, '0')}:${i % 2 ? '30' : '00'} · 分类 ${1 + (i % 5)} · #${tags[i % 5]}`;
    return `<li class="card${i % 7 === 3 ? ' card--hi' : ''}"><button class="check" aria-label="完成"></button><div class="body"><div class="title">${esc(title)}</div><div class="meta">${esc(meta)}</div></div><span class="prio p${i % 4}"></span></li>`;
  }).join('');
  return `<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>bare</title>
<style>
:root { font-family: system-ui, sans-serif; color: #1f2329; background: #f5f6f8; }
body { margin: 0; height: 100vh; display: flex; flex-direction: column; }
header { display: flex; align-items: center; gap: 12px; padding: 14px 20px; background: #fff; border-bottom: 1px solid #e5e6eb; }
header h1 { margin: 0; font-size: 20px; } header p { margin: 0; color: #8a8f99; font-size: 13px; }
.add { margin: 12px 20px 0; padding: 10px 14px; border: 1px solid #dcdfe6; border-radius: 10px; background: #fff; color: #a0a4ab; }
.strip { display: flex; gap: 8px; padding: 12px 20px; }
.day { flex: 1; display: flex; flex-direction: column; align-items: center; gap: 2px; padding: 8px 0; border: 0; border-radius: 10px; background: #fff; box-shadow: 0 1px 2px rgba(0,0,0,.06); font: inherit; }
.day span { font-size: 12px; color: #8a8f99; } .day b { font-size: 18px; } .day i { font-size: 11px; font-style: normal; color: #3370ff; }
.day--on { background: #3370ff; color: #fff; } .day--on span, .day--on i { color: #e8efff; }
main { flex: 1; overflow: auto; padding: 0 20px 20px; }
h2 { font-size: 13px; color: #646a73; margin: 14px 0 8px; }
ul { list-style: none; margin: 0; padding: 0; display: flex; flex-direction: column; gap: 8px; }
.card { display: flex; align-items: center; gap: 12px; padding: 10px 14px; border-radius: 12px; background: #fff; box-shadow: 0 1px 3px rgba(0,0,0,.07); }
.card--hi { outline: 1px solid #3370ff33; }
.check { width: 18px; height: 18px; border: 2px solid #c9cdd4; border-radius: 50%; background: #fff; padding: 0; }
.body { flex: 1; min-width: 0; } .title { font-size: 14px; white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }
.meta { font-size: 12px; color: #8a8f99; margin-top: 2px; }
.prio { width: 6px; height: 28px; border-radius: 3px; } .p0 { background: #f54a45; } .p1 { background: #ff8800; } .p2 { background: #3370ff; } .p3 { background: #c9cdd4; }
</style></head>
<body>
<header><h1>今天</h1><p>6月12日 周三 · 12 项待办</p></header>
<div class="add">添加任务，回车保存</div>
<nav class="strip">${days}</nav>
<main><h2>今天</h2><ul>${list}</ul></main>
<script>requestAnimationFrame(() => webkit.messageHandlers.bare.postMessage(String((performance.timeOrigin + performance.now()).toFixed(1))));</script>
</body></html>
`;
}

/** Writes the page into `dir`; answers its path. */
export function writeBarePage(dir) {
  const path = join(dir, 'bare-today.html');
  writeFileSync(path, barePageHtml());
  return path;
}
