import { describe, expect, it } from 'vitest';
import { addTagName, removeTagAt } from './tagList';

function typeAll(texts: string[]): { tags: string[]; refused: string[] } {
  let tags: string[] = [];
  const refused: string[] = [];
  for (const t of texts) {
    const r = addTagName(tags, t);
    if (r.invalid) refused.push(t);
    tags = r.tags;
  }
  return { tags, refused };
}

describe('tag list of the editor', () => {
  it('#工作, " 工作 " and 工作 are one tag; Work after work adds nothing', () => {
    expect(typeAll(['#工作', '  工作  ', '工作']).tags).toEqual(['工作']);
    expect(typeAll(['work', 'Work', '##WORK']).tags).toEqual(['work']);
  });

  it('white space inside a name becomes one blank; case is kept as typed', () => {
    expect(typeAll(['Deep \u3000 Work']).tags).toEqual(['Deep Work']);
  });

  it('refuses the forbidden characters and names over 20 characters', () => {
    const bad = ['a,b', 'a，b', 'a、b', 'a;b', 'a；b', 'a#b', 'x'.repeat(21)];
    const r = typeAll(bad);
    expect(r.refused).toEqual(bad);
    expect(r.tags).toEqual([]);
    expect(typeAll(['x'.repeat(20)]).tags).toEqual(['x'.repeat(20)]);
  });

  it('empty text and lone # signs add nothing and are not refused', () => {
    expect(typeAll(['', '   ', '###'])).toEqual({ tags: [], refused: [] });
  });

  it('stops at five tags', () => {
    expect(typeAll(['a', 'b', 'c', 'd', 'e', 'f']).tags).toEqual(['a', 'b', 'c', 'd', 'e']);
  });

  it('removes the tag at its place', () => {
    expect(removeTagAt(['a', 'b', 'c'], 1)).toEqual(['a', 'c']);
  });
});
