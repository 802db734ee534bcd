// The local agent server as the pages reach it: its three commands, the endpoint text, the
// lenient reading of the port field and the masked form of the access token.
import type { Invoke } from '../../runtime/runtime';

export interface AgentConfig {
  enabled: boolean;
  port: number;
  token: string;
  allowLan: boolean;
}

export interface AgentStatus {
  /** A server is held by the native half (counted from its start, before it has bound). */
  running: boolean;
  /** "127.0.0.1:port", or "0.0.0.0:port" when the local network may connect. */
  addr: string;
  config: AgentConfig;
}

export const DEFAULT_AGENT_PORT = 7717;
export const PORT_MIN = 1024;
export const PORT_MAX = 65535;
export const PORT_RANGE_TEXT = '端口需在 1024–65535 之间';

/** What the pages show when the status cannot be read: a server that is off. */
export function fallbackAgentStatus(): AgentStatus {
  return {
    running: false,
    addr: '127.0.0.1:' + DEFAULT_AGENT_PORT,
    config: { enabled: false, port: DEFAULT_AGENT_PORT, token: '', allowLan: false },
  };
}

function readStatus(value: unknown): AgentStatus {
  const v = (value ?? {}) as Partial<AgentStatus>;
  const c = (v.config ?? {}) as Partial<AgentConfig>;
  const fallback = fallbackAgentStatus();
  const port = typeof c.port === 'number' && Number.isInteger(c.port) ? c.port : DEFAULT_AGENT_PORT;
  return {
    running: v.running === true,
    addr: typeof v.addr === 'string' ? v.addr : fallback.addr,
    config: {
      enabled: c.enabled === true,
      port,
      token: typeof c.token === 'string' ? c.token : '',
      allowLan: c.allowLan === true,
    },
  };
}

/** The server's status; any failure gives the fallback (a server that is off). */
export async function fetchAgentStatus(invoke: Invoke): Promise<AgentStatus> {
  try {
    return readStatus(await invoke('agent_status'));
  } catch {
    return fallbackAgentStatus();
  }
}

/** Saves the configuration and restarts the server; rejects with the command's error text. */
export async function setAgentConfig(invoke: Invoke, enabled: boolean, port: number, allowLan: boolean): Promise<AgentStatus> {
  return readStatus(await invoke('agent_set_config', { enabled, port, allowLan }));
}

/** Makes a new token (the old one stops working at once); rejects with the command's error text. */
export async function resetAgentToken(invoke: Invoke): Promise<AgentStatus> {
  return readStatus(await invoke('agent_reset_token'));
}

export function agentEndpointLabel(status: AgentStatus): string {
  return 'http://' + (status.config.allowLan ? '<本机局域网 IP>' : '127.0.0.1') + ':' + status.config.port + '/mcp';
}

/**
 * The port typed into the field, read the lenient way: leading blanks skipped, an optional sign
 * and the leading digits read, the rest ignored; null when no digits lead.
 */
export function parsePortText(text: string): number | null {
  const n = Number.parseInt(text, 10);
  return Number.isNaN(n) ? null : n;
}

export function isValidPort(n: number | null): n is number {
  return n !== null && n >= PORT_MIN && n <= PORT_MAX;
}

export const TOKEN_SHOWN_CHARS = 8;

/** The token as shown until the user reveals it: its first characters (never more than half) and dots. */
export function maskToken(token: string): string {
  if (token === '') return '';
  return token.slice(0, Math.min(TOKEN_SHOWN_CHARS, Math.floor(token.length / 2))) + '•'.repeat(8);
}
