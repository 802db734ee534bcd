// The tag section's list: a typed name is normalised, checked against the tag rules of the data
// layer and appended unless the task already has a tag with the same key.
import { normalizeTagName, tagNameKey, TAG_MAX_PER_TASK, validTagName } from '../../data/tags';

export const TAG_INVALID_TEXT = '标签最多 20 字，且不能含 # , 、 ;';
export const TAG_PLACEHOLDER = '输入标签，回车添加（如 工作）';

export interface TagAddResult {
  tags: string[];
  /** The text was not a valid tag name (the page shows TAG_INVALID_TEXT). */
  invalid: boolean;
}

export function addTagName(tags: readonly string[], text: string): TagAddResult {
  const unchanged = { tags: [...tags], invalid: false };
  const name = normalizeTagName(text);
  if (name === '' || tags.length >= TAG_MAX_PER_TASK) return unchanged;
  if (!validTagName(name)) return { tags: [...tags], invalid: true };
  const key = tagNameKey(name);
  if (tags.some((t) => tagNameKey(t) === key)) return unchanged;
  return { tags: [...tags, name], invalid: false };
}

export function removeTagAt(tags: readonly string[], index: number): string[] {
  return tags.filter((_, i) => i !== index);
}
