// The command palette. The root draws it, always, and opens it with the primary modifier + K.
// Not built yet: it draws nothing and only closes itself on Escape while open.
import { useEscapeClose } from '../app/overlay';
import type { CommandPaletteProps } from '../app/viewProps';
import './palette.css';

export function CommandPalette({ open, onClose }: CommandPaletteProps) {
  useEscapeClose(open, onClose);
  return null;
}
