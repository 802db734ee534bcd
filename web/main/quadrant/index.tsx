// The quadrant page and its chart.
// Drawn by the tab shell in its "quadrant" pane; takes no props and reads the application context.
import './quadrant.css';

export { QuadrantPage as QuadrantTab } from './QuadrantPage';
export { QuadrantCanvas, type QuadrantCanvasProps } from './QuadrantCanvas';
export { moveToQuadrant, type MoveOutcome } from './quadrantMove';
