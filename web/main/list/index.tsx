// The list and search page with the categories and the smart views, and the add-category row.
// Drawn by the tab shell in its "list" pane; takes no props and reads the application context.
import './list.css';

export { ListPage as ListTab } from './ListPage';
export { CategoryEditor, type CategoryEditorProps } from './CategoryEditor';
export { parseSearch, searchTokens, MAX_TOKENS, type SearchQuery } from './listModel';
