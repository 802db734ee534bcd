import { parseChineseNumeral, parseQuickAdd } from './quickAdd';
import { local, useTimeZone } from './testing/harness';

type Row = [text: string, title: string, due: [number, number, number, number?, number?] | 0, allDay: boolean, hint: string];

// Wednesday 5 March 2025, 10:30 local time.
const NOW: [number, number, number, number, number] = [2025, 3, 5, 10, 30];

const TABLE: Row[] = [
  ['明天下午3点 开会', '开会', [2025, 3, 6, 15], false, '明天 15:00'],
  ['开会', '开会', 0, false, '无日期'],
  ['明天', '明天', [2025, 3, 6], true, '明天'],
  ['今晚', '今晚', [2025, 3, 5, 20], false, '今天 20:00'],
  ['今晚3点 开会', '开会', [2025, 3, 5, 15], false, '今天 15:00'],
  ['明晚9点半 聚会', '聚会', [2025, 3, 6, 21, 30], false, '明天 21:30'],
  ['今天晚上 跑步', '跑步', [2025, 3, 5, 20], false, '今天 20:00'],
  ['大后天上午10点 体检', '体检', [2025, 3, 8, 10], false, '3月8日 10:00'],
  ['今天和明天 都要做', '今天和 都要做', [2025, 3, 6], true, '明天'],
  ['明天周五 开会', '周五 开会', [2025, 3, 6], true, '明天'],
  ['周一 例会', '例会', [2025, 3, 10], true, '3月10日'],
  ['周三 复盘', '复盘', [2025, 3, 5], true, '今天'],
  ['周三 9点 复盘', '复盘', [2025, 3, 12, 9], false, '3月12日 09:00'],
  ['周三 3点 复盘', '复盘', [2025, 3, 5, 15], false, '今天 15:00'],
  ['周五3点 开会', '开会', [2025, 3, 7, 15], false, '3月7日 15:00'],
  ['这周一 例会', '例会', [2025, 3, 3], true, '3月3日'],
  ['这周三9点 复盘', '复盘', [2025, 3, 5, 9], false, '今天 09:00'],
  ['下下周五 汇报', '汇报', [2025, 3, 21], true, '3月21日'],
  ['礼拜天下午 家庭聚会', '家庭聚会', [2025, 3, 9, 15], false, '3月9日 15:00'],
  ['3月4日 交房租', '交房租', [2026, 3, 4], true, '2026年3月4日'],
  ['2025年3月8日 开会', '2025年 开会', [2025, 3, 8], true, '3月8日'],
  ['13月5日 开会', '13月 开会', [2025, 3, 5], true, '今天'],
  ['3月32日 开会', '3月32日 开会', 0, false, '无日期'],
  ['下个月 交电费', '交电费', [2025, 4, 1], true, '4月1日'],
  ['下个月15号 交电费', '交电费', [2025, 4, 15], true, '4月15日'],
  ['下个月 3点 开会', '点 开会', [2025, 4, 3], true, '4月3日'],
  ['下个月15', '下个月15', [2025, 4, 15], true, '4月15日'],
  ['3号 还信用卡', '还信用卡', [2025, 4, 3], true, '4月3日'],
  ['10分钟后 喝水', '喝水', [2025, 3, 5, 10, 40], false, '今天 10:40'],
  ['2小时后 下午3点 开会', '开会', [2025, 3, 5, 12, 30], false, '今天 12:30'],
  ['3日后 复查', '复查', [2025, 3, 8], true, '3月8日'],
  ['2周后 周五 复诊', '2周后 复诊', [2025, 3, 7], true, '3月7日'],
  ['5天后上午10点 复查', '复查', [2025, 3, 10, 10], false, '3月10日 10:00'],
  ['3点 开会', '开会', [2025, 3, 5, 15], false, '今天 15:00'],
  ['8点 开会', '开会', [2025, 3, 6, 8], false, '明天 08:00'],
  ['十点半 开会', '开会', [2025, 3, 6, 10, 30], false, '明天 10:30'],
  ['两点十分 开会', '开会', [2025, 3, 5, 14, 10], false, '今天 14:10'],
  ['三点零五 开会', '开会', [2025, 3, 5, 15, 5], false, '今天 15:05'],
  ['下午三点十五分 开会', '开会', [2025, 3, 5, 15, 15], false, '今天 15:15'],
  ['上午12点 测试', '测试', [2025, 3, 6, 0], false, '明天 00:00'],
  // 晚上12点 is the midnight that ends the day, not noon.
  ['晚上12点 测试', '测试', [2025, 3, 6, 0], false, '明天 00:00'],
  ['凌晨 起床', '起床', [2025, 3, 6, 6], false, '明天 06:00'],
  ['3:30 开会', '开会', [2025, 3, 6, 3, 30], false, '明天 03:30'],
  ['下午3:30 开会', '开会', [2025, 3, 5, 15, 30], false, '今天 15:30'],
  ['下午 开会 3点', '下午 开会', [2025, 3, 5, 15], false, '今天 15:00'],
  ['跟明天下午3点的客户开会', '跟的客户开会', [2025, 3, 6, 15], false, '明天 15:00'],
  ['，开会，', '开会', 0, false, '无日期'],
  ['二三点 开会', '二三点 开会', 0, false, '无日期'],
  ['３点 开会', '３点 开会', 0, false, '无日期'],
  ['3时后 开会', '3时后 开会', 0, false, '无日期'],
  ['下午25点 开会', '下午25点 开会', 0, false, '无日期'],
  // Further cases: 中午 reads 1 to 5 as the afternoon, 晚上 and 夜里 12 (or 0) as midnight.
  ['中午1点 午饭', '午饭', [2025, 3, 5, 13], false, '今天 13:00'],
  ['中午12点半 午饭', '午饭', [2025, 3, 5, 12, 30], false, '今天 12:30'],
  ['明天中午5点 出发', '出发', [2025, 3, 6, 17], false, '明天 17:00'],
  ['明天晚上12点 睡觉', '睡觉', [2025, 3, 7, 0], false, '3月7日 00:00'],
  ['今晚12点半 上线', '上线', [2025, 3, 6, 0, 30], false, '明天 00:30'],
  ['夜里12点 值班', '值班', [2025, 3, 6, 0], false, '明天 00:00'],
  ['晚上11点 复习', '复习', [2025, 3, 5, 23], false, '今天 23:00'],
  ['上午 开会', '开会', [2025, 3, 6, 8], false, '明天 08:00'],
  ['星期六 野餐', '野餐', [2025, 3, 8], true, '3月8日'],
  ['下周一 例会', '例会', [2025, 3, 10], true, '3月10日'],
  ['本周一 例会', '例会', [2025, 3, 3], true, '3月3日'],
  ['后天：交报告。', '交报告', [2025, 3, 7], true, '3月7日'],
  ['1周后 复盘', '复盘', [2025, 3, 12], true, '3月12日'],
  ['十二点 开会', '开会', [2025, 3, 5, 12], false, '今天 12:00'],
  ['晚上 零点 开会', '开会', [2025, 3, 6, 0], false, '明天 00:00'],
  ['傍晚6点 散步', '散步', [2025, 3, 5, 18], false, '今天 18:00'],
  ['3小时后 开会', '开会', [2025, 3, 5, 13, 30], false, '今天 13:30'],
];

function expected(due: Row[2]): number {
  if (due === 0) return 0;
  const [y, mo, d, h = 0, mi = 0] = due;
  return local(y, mo, d, h, mi);
}

describe.each(['Asia/Shanghai', 'America/New_York'])('parseQuickAdd in %s', (zone) => {
  useTimeZone(zone);

  it.each(TABLE)('%s', (text, title, due, allDay, hint) => {
    const now = local(...NOW);
    const r = parseQuickAdd(text, now);
    expect(r).toEqual({ title, dueAt: expected(due), isAllDay: allDay, matched: due !== 0, hint, missingDate: '' });
  });

  it('keeps the seconds of now in a precise offset', () => {
    const now = local(2025, 3, 5, 10, 30, 27, 500);
    expect(parseQuickAdd('10分钟后 喝水', now).dueAt).toBe(local(2025, 3, 5, 10, 40, 27, 500));
  });

  it.each([
    ['3点 开会', '开会', [2025, 3, 6, 3], '明天 03:00'],
    ['今天3点 开会', '开会', [2025, 3, 6, 3], '明天 03:00'],
    ['6点 开会', '开会', [2025, 3, 5, 18], '今天 18:00'],
    ['明天3点 开会', '开会', [2025, 3, 6, 15], '明天 15:00'],
    ['今天上午9点 开会', '开会', [2025, 3, 5, 9], '今天 09:00'],
    ['今晚8点', '今晚8点', [2025, 3, 5, 20], '今天 20:00'],
  ] as const)('at 16:00: %s', (text, title, due, hint) => {
    const r = parseQuickAdd(text, local(2025, 3, 5, 16));
    expect(r).toEqual({ title, dueAt: local(due[0], due[1], due[2], due[3]), isAllDay: false, matched: true, hint, missingDate: '' });
  });

  it.each([
    [[2028, 1, 10, 9], '2月29日', [2028, 2, 29], '2月29日'],
    [[2027, 3, 5, 9], '2月29日', [2028, 2, 29], '2028年2月29日'],
    [[2025, 12, 20, 9], '下个月5号', [2026, 1, 5], '2026年1月5日'],
    [[2025, 1, 10, 9], '下个月28号', [2025, 2, 28], '2月28日'],
    [[2025, 4, 10, 9], '30号', [2025, 4, 30], '4月30日'],
    [[2025, 12, 31, 9], '1号', [2026, 1, 1], '明天'],
  ] as const)('month ends: at %j, %s', (now, text, due, hint) => {
    const r = parseQuickAdd(text + ' 任务', local(now[0], now[1], now[2], now[3]));
    expect(r).toMatchObject({ title: '任务', dueAt: local(due[0], due[1], due[2]), isAllDay: true, hint, missingDate: '' });
  });

  it.each([
    [[2025, 3, 5, 10], '2月30日 测试', '2026年2月没有30日'],
    [[2025, 1, 10, 9], '2月30日 测试', '2月没有30日'],
    [[2025, 1, 31, 9], '下个月31号', '2月没有31日'],
    [[2025, 1, 31, 9], '下个月29号 交房租', '2月没有29日'],
    [[2025, 1, 10, 9], '2月29日', '2月没有29日'],
    [[2028, 3, 5, 9], '2月29日', '2029年2月没有29日'],
    [[2025, 4, 10, 9], '31号', '4月没有31日'],
    [[2025, 1, 31, 9], '30号', '2月没有30日'],
    [[2025, 4, 10, 9], '4月31日 下午3点 开会', '4月没有31日'],
    [[2025, 12, 20, 9], '明年2月30日', '2026年2月没有30日'],
  ] as const)('a day that does not exist is refused, not carried over: at %j, %s', (now, text, missing) => {
    const r = parseQuickAdd(text, local(now[0], now[1], now[2], now[3]));
    expect(r).toMatchObject({ dueAt: 0, isAllDay: false, matched: false, hint: '无日期', missingDate: missing });
  });
});

describe('numerals', () => {
  it.each([
    ['十', 10],
    ['五', 5],
    ['两', 2],
    ['零五', 5],
    ['十五', 15],
    ['十零', 10],
    ['十两', 12],
    ['二十', 20],
    ['两十', 20],
    ['二十三', 23],
    ['五十九', 59],
    ['二十零', 20],
    ['二三', null],
    ['零十', null],
    ['十十', null],
    ['一二三', null],
  ] as const)('%s reads %s', (run, value) => {
    expect(parseChineseNumeral(run)).toBe(value);
  });
});

describe('robustness', () => {
  useTimeZone('America/New_York');

  it('never throws on arbitrary text and always answers a consistent result', () => {
    const alphabet = [
      ...'今明后大天晚周星期礼拜本这下个月日号分钟小时点半凌晨早上午中下傍夜里零一二两三四五六七八九十0123456789:：，。 \u3000#-—',
      '\uD83D\uDE00',
      '\uD800',
      '\uDFFF',
      '\n',
      '\t',
      '\u2028',
    ];
    let seed = 12345;
    const rand = (n: number) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed % n;
    };
    const now = local(2025, 3, 9, 1, 59); // the New York spring change is at 02:00
    for (let i = 0; i < 5000; i++) {
      let text = '';
      const len = 1 + rand(14);
      for (let k = 0; k < len; k++) text += rand(10) < 8 ? alphabet[rand(alphabet.length)] : String.fromCharCode(rand(0xffff));
      const r = parseQuickAdd(text, now);
      expect(typeof r.title).toBe('string');
      expect(Number.isFinite(r.dueAt)).toBe(true);
      expect(r.matched).toBe(r.dueAt > 0);
      if (!r.matched) expect(r.hint).toBe('无日期');
    }
    expect(() => parseQuickAdd(undefined as unknown as string, now)).not.toThrow();
    expect(parseQuickAdd('明天', NaN).matched).toBe(false);
  });
});
