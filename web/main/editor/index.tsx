// The task edit page with its repeat, tag and subtask sections. The root draws `TaskEdit` for
// every edit entry of its page stack.
import './editor.css';

export { TaskEdit } from './TaskEdit';
