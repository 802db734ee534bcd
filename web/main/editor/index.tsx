// The task edit page with its repeat, tag and subtask sections. The root draws `TaskEdit` for
// every edit entry of its page stack. Not built yet: the bare page frame.
import { PageFrame } from '../app/PageFrame';
import type { TaskEditProps } from '../app/viewProps';
import './editor.css';

export function TaskEdit(_props: TaskEditProps) {
  return <PageFrame />;
}
