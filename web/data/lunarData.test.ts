// The committed tables against their generator: the primary source re-run in memory with the
// recorded resolutions, and the independent second implementation, which must agree with it
// everywhere except the disagreements the generator records and explains.
import { readFileSync } from 'node:fs';
import { buildLunarData, crossCheck, OUTPUT, renderLunarData } from '../../tools/gen-lunar-data.mjs';
import { lunarData } from './lunarData';

describe('lunar tables and their generator', () => {
  it('the committed module is what the generator writes', () => {
    const fresh = buildLunarData();
    expect(lunarData.years).toEqual(fresh.years);
    expect(lunarData.terms).toEqual(fresh.terms);
    expect(readFileSync(OUTPUT, 'utf8')).toBe(renderLunarData(fresh));
  });

  it('the second implementation disagrees only where a recorded resolution explains it', async () => {
    const findings = await crossCheck();
    const unexplained = findings.filter((f) => !f.resolution);
    expect(unexplained).toEqual([]);
    // The known cases: four rows of 1914-1920 (new moons just after midnight UTC+8) and the
    // near-midnight new moon of September 2057; no term date differs.
    expect(findings.map((f) => f.what)).toEqual(['row 1914', 'row 1915', 'row 1916', 'row 1920', 'row 2057']);
  });
});
