// The default start of a time block (tests/contract/start_rule_cases.json), run against the data
// layer's startForSave with the block length at its default; the agent server runs the same cases
// (tests/native/agent_server/start_rule_contract_test.cpp), so a task created by an agent and one
// saved in the editor get the same block.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startForSave } from './dates';

type LocalTime = number[] | 0;

interface StartCase {
  why: string;
  zones: string[];
  due: LocalTime;
  dueHasTime: boolean;
  candidate: LocalTime;
  expected: LocalTime;
}

const file = join(__dirname, '..', '..', 'tests', 'contract', 'start_rule_cases.json');
const cases = (JSON.parse(readFileSync(file, 'utf8')) as { cases: StartCase[] }).cases;

/** The block length the pages use until a person changes it. */
const DEFAULT_BLOCK_MINUTES = 60;

/** A local time [y, m, d, h?, min?, s?] of the current zone, or 0 for 0. */
function instant(v: LocalTime): number {
  if (v === 0) return 0;
  const [y, m, d, h = 0, mi = 0, s = 0] = v;
  return new Date(y, m - 1, d, h, mi, s, 0).getTime();
}

afterEach(() => {
  vi.unstubAllEnvs();
});

describe('default start of a time block (data layer)', () => {
  it('reads the shared cases', () => {
    expect(cases.length).toBeGreaterThanOrEqual(10);
  });

  for (const c of cases) {
    for (const zone of c.zones) {
      it(`${c.why} in ${zone}`, () => {
        vi.stubEnv('TZ', zone);
        expect(startForSave(instant(c.candidate), instant(c.due), !c.dueHasTime, DEFAULT_BLOCK_MINUTES)).toBe(instant(c.expected));
      });
    }
  }
});
