// The tag card: up to five tags of the task as pills (a click removes one) and the input that
// adds one on Enter. The list reaches the database with the page's save.
import { useState } from 'preact/hooks';
import { TAG_MAX_PER_TASK } from '../../data/tags';
import { useComposition } from '../../ui/ime';
import type { EditForm } from './editorModel';
import { addTagName, removeTagAt, TAG_INVALID_TEXT, TAG_PLACEHOLDER } from './tagList';

export interface TagsCardProps {
  form: EditForm;
  update: (change: (form: EditForm) => EditForm) => void;
  toast: (msg: string) => void;
}

export function TagsCard({ form, update, toast }: TagsCardProps) {
  const [text, setText] = useState('');
  const ime = useComposition();
  const full = form.tags.length >= TAG_MAX_PER_TASK;

  const add = (typed: string) => {
    setText('');
    const result = addTagName(form.tags, typed);
    if (result.invalid) {
      toast(TAG_INVALID_TEXT);
      return;
    }
    update((f) => ({ ...f, tags: addTagName(f.tags, typed).tags }));
  };

  return (
    <section class="card edit__card" aria-label="标签">
      <div class="card__label">{`标签 · ${form.tags.length}/${TAG_MAX_PER_TASK}`}</div>
      {form.tags.length > 0 ? (
        <div class="chipgroup edit__tags">
          {form.tags.map((name, i) => (
            <button
              key={name}
              type="button"
              class="tag-row"
              aria-label={'移除标签 #' + name}
              onClick={() => update((f) => ({ ...f, tags: removeTagAt(f.tags, i) }))}
            >
              <span class="tag-row__name">{'#' + name}</span>
              <span class="tag-row__x" aria-hidden="true">
                ✕
              </span>
            </button>
          ))}
        </div>
      ) : null}
      <input
        class="input input--sm"
        aria-label="标签"
        placeholder={TAG_PLACEHOLDER}
        disabled={full}
        value={text}
        onInput={(e) => setText(e.currentTarget.value)}
        {...ime.handlers}
        onKeyDown={ime.onEnter((e) => {
          e.preventDefault();
          add(e.currentTarget.value);
        })}
      />
    </section>
  );
}
