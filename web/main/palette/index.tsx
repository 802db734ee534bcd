// The command palette. The root draws it, always, and opens it with the primary modifier + K.
import './palette.css';

export { CommandPalette } from './CommandPalette';
export * from './paletteModel';
