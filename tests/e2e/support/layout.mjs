// What a laid-out page shows over each other: the boxes of the page's content read in the window,
// for the tests that check a narrow window. Each piece of text (each line of each text node, as
// drawn), each control, each picture element of the quadrant chart and the floating buttons (the
// + button, the mini-mode tab) is a box, cut to what its scrolling or clipping boxes let show.
// A fault is two boxes that cover each other (neither inside the other), a box past the window's
// left or right edge, a box past the edge of the card it sits on, or a box cut by a box that
// hides what overflows it (not one that scrolls, and not a line that ends in an ellipsis): a
// count cut to "+17" in a month cell, a chip cut in half at a cell's bottom.

/**
 * The faults of the part of the page in view: the shown tab pane, or the page on top of it (the
 * editor, the settings page) or an overlay open over it, with the floating buttons (over a menu,
 * which dims nothing, the mini-mode tab still shows and is checked with it). At most `limit`
 * faults, each a line. The + button floats over the page as it scrolls: with `scrolling` (the
 * page anywhere but at its end) it may lie over the page's content, but never over the
 * timeline's note, nor in a line with it (the page scrolls the note under it sooner or later);
 * at the page's end (the room left under the last card) it covers nothing.
 */
export function contentOverlaps(session, { limit = 12, scrolling = false } = {}) {
  return session.exec(
    `
    const limit = arguments[0];
    const scrolling = arguments[1];
    const W = document.documentElement.clientWidth;
    const H = document.documentElement.clientHeight;
    // An overlay open (a sheet, a dialog, a flow, a menu) is what is in view; below it the page is dimmed.
    const overlays = [...document.querySelectorAll('.sheet, .modal__box, .plan-flow__box, .review-flow__box, .palette, .task-menu, .legal')];
    const overlay = overlays.filter((el) => el.getBoundingClientRect().width > 0).pop();
    const host = [...document.querySelectorAll('[data-page-host]')].find((el) => el.getBoundingClientRect().width > 0);
    const root = overlay ?? host ?? document.querySelector('.tabpane:not(.tabpane--hidden)') ?? document.getElementById('root');
    if (!root) return ['no page in view'];
    const floating = overlay ? (overlay.matches('.task-menu') ? [...document.querySelectorAll('.mini-toggle')] : []) : [...document.querySelectorAll('.fab, .mini-toggle')];

    const visible = (el) => {
      for (let n = el; n && n.nodeType === 1; n = n.parentElement) {
        const cs = getComputedStyle(n);
        if (cs.display === 'none' || cs.visibility === 'hidden' || Number(cs.opacity) === 0) return false;
        // Decorations kept from assistive technology (a chevron drawn over its select) are left out.
        if (n.getAttribute('aria-hidden') === 'true') return false;
      }
      return true;
    };
    // The part of a box that its clipping ancestors let show. The page's own scroller cuts only
    // above and below (the window's height): what runs past the window's sides is a fault.
    const clipOf = (start) => {
      let r = { left: -1e6, top: 0, right: 1e6, bottom: H };
      for (let n = start; n; n = n.parentElement) {
        const cs = getComputedStyle(n);
        const page = n.matches('.app__content, .edit__body, body, html');
        const clipX = !page && cs.overflowX !== 'visible';
        const clipY = cs.overflowY !== 'visible';
        if (!clipX && !clipY) continue;
        const b = n.getBoundingClientRect();
        r = {
          left: clipX ? Math.max(r.left, b.left) : r.left,
          right: clipX ? Math.min(r.right, b.right) : r.right,
          top: clipY ? Math.max(r.top, b.top) : r.top,
          bottom: clipY ? Math.min(r.bottom, b.bottom) : r.bottom,
        };
      }
      return r;
    };
    const cut = (b, c) => ({ left: Math.max(b.left, c.left), right: Math.min(b.right, c.right), top: Math.max(b.top, c.top), bottom: Math.min(b.bottom, c.bottom) });
    // What of a box the boxes that hide their overflow (and do not scroll) leave out, by more
    // than a pixel: the first such box, or null. A line cut where its box ends in an ellipsis,
    // and the page's own scroller, do not count.
    const hiddenBy = (start, box) => {
      let b = { left: box.left, right: box.right, top: box.top, bottom: box.bottom };
      for (let n = start; n; n = n.parentElement) {
        if (n.matches('.app__content, .edit__body, body, html')) continue;
        const cs = getComputedStyle(n);
        if (cs.overflowX === 'visible' && cs.overflowY === 'visible') continue;
        const c = n.getBoundingClientRect();
        if (c.width <= 2 || c.height <= 2) continue; // a box kept for assistive technology only
        const hides = (v) => v === 'hidden' || v === 'clip';
        // What a scroller or an ellipsis cuts off is meant to be: the rest is what goes on up.
        const x = hides(cs.overflowX) && cs.textOverflow !== 'ellipsis';
        const y = hides(cs.overflowY);
        if ((x && (b.left < c.left - 1 || b.right > c.right + 1)) || (y && (b.top < c.top - 1 || b.bottom > c.bottom + 1))) return n;
        b = cut(b, c);
      }
      return null;
    };
    const empty = (b) => b.right - b.left < 0.5 || b.bottom - b.top < 0.5;
    const label = (node) => {
      const el = node.nodeType === 1 ? node : node.parentElement;
      const text = (node.textContent || '').trim().slice(0, 24);
      const cls = (typeof el.className === 'string' ? el.className : el.className.baseVal) || el.tagName;
      return cls.split(' ')[0] + (text ? ' "' + text + '"' : '');
    };

    const items = [];
    // A text is cut by its own element too (a title that ends in an ellipsis); an element by its ancestors.
    const add = (node, el, box) => {
      if (box.width === 0 && box.height === 0) return;
      const from = node === el ? el.parentElement : el;
      const seen = cut(box, clipOf(from));
      if (empty(seen) || seen.bottom <= 0 || seen.top >= H) return;
      items.push({ node, el, box: seen, hider: hiddenBy(from, box) });
    };

    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let t = walker.nextNode(); t; t = walker.nextNode()) {
      const el = t.parentElement;
      if (!el || !t.textContent.trim() || el.closest('svg') || !visible(el)) continue;
      const range = document.createRange();
      range.selectNodeContents(t);
      for (const box of range.getClientRects()) add(t, el, box);
    }
    const solid = 'button, input, select, textarea, img, [role="button"]:not(.task-card)';
    for (const el of root.querySelectorAll(solid)) if (visible(el)) add(el, el, el.getBoundingClientRect());
    // Of the quadrant chart each text, dot, curve and marker; any other picture is one box.
    for (const el of root.querySelectorAll('svg:not(.qcanvas)')) if (visible(el)) add(el, el, el.getBoundingClientRect());
    for (const el of root.querySelectorAll('.qcanvas text, .qcanvas circle, .qcanvas__curve, .qcanvas__area, .qcanvas__overdue line')) {
      if (visible(el) && (el.tagName !== 'text' || el.textContent.trim())) add(el, el, el.getBoundingClientRect());
    }
    for (const el of floating) if (visible(el)) add(el, el, el.getBoundingClientRect());
    // A menu over the page is one box with its edge: nothing beside it may lie under that edge.
    if (overlay && overlay.matches('.task-menu')) add(overlay, overlay, overlay.getBoundingClientRect());

    const faults = [];
    const say = (line) => {
      if (!faults.includes(line)) faults.push(line);
    };
    for (const it of items) {
      const b = it.box;
      if (b.left < -0.5 || b.right > W + 0.5) say('past the window: ' + label(it.node) + ' ' + Math.round(b.left) + '…' + Math.round(b.right));
      if (it.hider) say('cut by ' + label(it.hider).split(' ')[0] + ': ' + label(it.node));
      const card = it.el.closest('.card, .quad-canvas-card, .task-card');
      if (card && !floating.includes(it.el)) {
        const cb = card.getBoundingClientRect();
        if (b.left < cb.left - 0.5 || b.right > cb.right + 0.5) say('past its card: ' + label(it.node));
      }
    }
    const T = 1; // pixels of touch that do not count
    // The timeline's note in a line with the + button, while the page scrolls.
    const fabEl = floating.find((el) => el.matches('.fab'));
    if (scrolling && fabEl && visible(fabEl)) {
      const f = fabEl.getBoundingClientRect();
      for (const note of root.querySelectorAll('.timeline__note')) {
        if (!visible(note)) continue;
        const lines = document.createTreeWalker(note, NodeFilter.SHOW_TEXT);
        for (let t = lines.nextNode(); t; t = lines.nextNode()) {
          const range = document.createRange();
          range.selectNodeContents(t);
          for (const b of range.getClientRects()) {
            if (Math.min(b.right, f.right) - Math.max(b.left, f.left) > T) say('in a line with the + button: ' + label(t));
          }
        }
      }
    }
    for (let i = 0; i < items.length; i++) {
      for (let j = i + 1; j < items.length; j++) {
        const a = items[i];
        const b = items[j];
        if (a.node === b.node || a.node.contains(b.node) || b.node.contains(a.node)) continue;
        const fab = a.el.matches('.fab') ? b : b.el.matches('.fab') ? a : null;
        if (fab && scrolling && !fab.el.closest('.timeline__note')) continue;
        // The curve lies on its own area.
        if (a.el.closest('.qcanvas__bandgroup') && b.el.closest('.qcanvas__bandgroup') && [a, b].every((x) => x.el.matches('.qcanvas__curve, .qcanvas__area'))) continue;
        const w = Math.min(a.box.right, b.box.right) - Math.max(a.box.left, b.box.left);
        const h = Math.min(a.box.bottom, b.box.bottom) - Math.max(a.box.top, b.box.top);
        if (w > T && h > T) say('over each other: ' + label(a.node) + ' / ' + label(b.node));
      }
    }
    return faults.slice(0, limit);`,
    [limit, scrolling],
  );
}
