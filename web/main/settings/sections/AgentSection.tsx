// Agent access: the local agent server's switch, port, local-network access and token, with the
// endpoint and a connection example for an MCP client. The token is shown masked until the user
// reveals it; copying always copies the whole token.
import type { JSX } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { logWarn, readableErrorText } from '../../../ui/logHelpers';
import { useActions, usePorts } from '../../app/appContext';
import { useAlive } from '../../app/useAlive';
import {
  agentEndpointLabel,
  DEFAULT_AGENT_PORT,
  fetchAgentStatus,
  isValidPort,
  maskToken,
  parsePortText,
  PORT_RANGE_TEXT,
  resetAgentToken,
  setAgentConfig,
  type AgentStatus,
} from '../../model/agentBridge';
import { ActionRow, Note } from '../rows';

/** Said when the native side fails in its own (English) words: those go to the log. */
export const AGENT_SAVE_FAILED_TEXT = '设置没能保存或服务没能重启，详情已写入日志';
export const AGENT_TOOLS_TEXT =
  '可用工具：list_tasks · get_task · create_task · update_task · complete_task · defer_task · get_stats · list_categories';

/** Writes a text to the clipboard (the page's clipboard in the program). */
export type ClipboardWrite = (text: string) => Promise<void>;

function pageClipboard(text: string): Promise<void> {
  if (typeof navigator === 'undefined' || !navigator.clipboard) return Promise.reject(new Error('clipboard unavailable'));
  return navigator.clipboard.writeText(text);
}

export function switchValue(status: AgentStatus | null): string {
  if (!status || !status.config.enabled) return '未开启';
  return status.running ? '已开启' : '启动中…';
}

export function AgentSection({ writeClipboard = pageClipboard }: { writeClipboard?: ClipboardWrite }) {
  const { toast } = useActions();
  const { runtime } = usePorts();
  const invoke = runtime.invoke;
  const alive = useAlive();
  const [status, setStatus] = useState<AgentStatus | null>(null);
  const [busy, setBusy] = useState(false);
  const [portText, setPortText] = useState('');
  const [revealed, setRevealed] = useState(false);
  const busyRef = useRef(false);
  const statusRef = useRef<AgentStatus | null>(null);
  statusRef.current = status;

  useEffect(() => {
    void fetchAgentStatus(invoke).then((s) => {
      if (!alive.current) return;
      setStatus(s);
      setPortText(String(s.config.port));
    });
  }, []);

  /** Runs one change with the busy flag set; the flag is released whatever happens. */
  const change = async (work: () => Promise<void>) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    try {
      await work();
    } finally {
      busyRef.current = false;
      if (alive.current) setBusy(false);
    }
  };

  const toggle = () =>
    change(async () => {
      const s = statusRef.current;
      const next = s ? !s.config.enabled : true;
      try {
        const answer = await setAgentConfig(invoke, next, s ? s.config.port : DEFAULT_AGENT_PORT, s ? s.config.allowLan : false);
        if (!alive.current) return;
        setStatus(answer);
        setPortText(String(answer.config.port));
        toast(next ? 'Agent 接入已开启（' + answer.addr + '）' : 'Agent 接入已关闭');
      } catch (e) {
        logWarn('[SettingsView]', 'agent toggle failed', e);
        toast('Agent 接入开启失败：' + readableErrorText(e, AGENT_SAVE_FAILED_TEXT));
      }
    });

  const commitPort = () => {
    const s = statusRef.current;
    if (!s || busyRef.current) return;
    const n = parsePortText(portText);
    if (!isValidPort(n)) {
      setPortText(String(s.config.port));
      toast(PORT_RANGE_TEXT);
      return;
    }
    if (n === s.config.port) return;
    void change(async () => {
      try {
        const answer = await setAgentConfig(invoke, s.config.enabled, n, s.config.allowLan);
        if (!alive.current) return;
        setStatus(answer);
        setPortText(String(answer.config.port));
        toast('端口已改为 ' + n);
      } catch (e) {
        logWarn('[SettingsView]', 'agent port failed', e);
        if (alive.current) setPortText(String(s.config.port));
        toast('端口修改失败：' + readableErrorText(e, AGENT_SAVE_FAILED_TEXT));
      }
    });
  };

  const toggleLan = () => {
    if (!statusRef.current || busyRef.current) return;
    void change(async () => {
      const s = statusRef.current!;
      try {
        const answer = await setAgentConfig(invoke, s.config.enabled, s.config.port, !s.config.allowLan);
        if (!alive.current) return;
        setStatus(answer);
        toast(answer.config.allowLan ? '已允许局域网访问（注意 token 保管）' : '已限制为本机访问');
      } catch (e) {
        logWarn('[SettingsView]', 'agent lan failed', e);
        toast('切换失败：' + readableErrorText(e, AGENT_SAVE_FAILED_TEXT));
      }
    });
  };

  const copyToken = async () => {
    const token = statusRef.current?.config.token ?? '';
    if (token === '') return;
    try {
      await writeClipboard(token);
      toast('Token 已复制');
    } catch (e) {
      logWarn('[SettingsView]', 'clipboard failed', e);
      toast('复制失败，请手动选中复制');
    }
  };

  const resetToken = () =>
    change(async () => {
      try {
        const answer = await resetAgentToken(invoke);
        if (!alive.current) return;
        setStatus(answer);
        toast('Token 已重置，旧 token 立即失效');
      } catch (e) {
        logWarn('[SettingsView]', 'agent reset token failed', e);
        toast('重置失败：' + readableErrorText(e, AGENT_SAVE_FAILED_TEXT));
      }
    });

  const onPortKey = (e: JSX.TargetedKeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      e.currentTarget.blur();
    }
  };

  const known = status !== null;
  const token = status?.config.token ?? '';
  const endpoint = status ? agentEndpointLabel(status) : 'http://127.0.0.1:' + DEFAULT_AGENT_PORT + '/mcp';

  return (
    <>
      <ActionRow
        name="启用 Agent 接入（MCP）"
        value={switchValue(status)}
        disabled={busy}
        busy={busy}
        onClick={() => void toggle()}
        attrs={{ 'data-row': 'agent-switch', 'data-agent-on': status?.config.enabled && status.running ? 'true' : 'false' }}
      />
      <Note>
        开启后本机监听 <code data-agent-endpoint="">{endpoint}</code>：外部 AI 助手（Hermes 等）凭 token
        读取任务、排计划、写回。默认只允许本机访问，不需要时随时关闭。
      </Note>
      <div class="setting-row">
        <label class="setting-row__name" for="agent-port">
          端口
        </label>
        <input
          id="agent-port"
          class="setting-row__input"
          type="text"
          inputMode="numeric"
          aria-label="Agent 端口"
          value={portText}
          disabled={busy || !known}
          onInput={(e) => setPortText(e.currentTarget.value)}
          onBlur={commitPort}
          onKeyDown={onPortKey}
        />
      </div>
      <ActionRow
        name="允许局域网访问"
        value={status?.config.allowLan ? '已允许（同网段可访问）' : '仅本机'}
        disabled={busy || !known}
        onClick={toggleLan}
        attrs={{ 'data-row': 'agent-lan' }}
      />
      <Note>局域网访问方便同一 WiFi 下的手机 / 另一台电脑上的 Agent 接入；token 泄露风险也随之变大，不用时建议关掉。</Note>
      <div class="setting-row">
        <span class="setting-row__name">访问 Token</span>
        <span class="setting-row__value setting-row__value--mono" data-agent-token={revealed ? 'shown' : 'masked'}>
          {known && token !== '' ? (revealed ? token : maskToken(token)) : '—'}
        </span>
        {known && token !== '' ? (
          <button
            type="button"
            class="chip-btn setting-row__reveal"
            aria-pressed={revealed ? 'true' : 'false'}
            aria-label={revealed ? '隐藏 Token' : '显示 Token'}
            onClick={() => setRevealed((r) => !r)}
          >
            {revealed ? '隐藏' : '显示'}
          </button>
        ) : null}
      </div>
      <div class="settings__row-actions">
        <button type="button" class="chip-btn" disabled={busy || !known} onClick={() => void copyToken()} data-agent-action="copy">
          复制 Token
        </button>
        <button type="button" class="chip-btn" disabled={busy || !known} onClick={() => void resetToken()} data-agent-action="reset">
          重置 Token
        </button>
      </div>
      <Note>
        接入示例（Hermes / 任意 MCP 客户端）：
        <br />
        <code>{'url: ' + (status ? agentEndpointLabel(status) : '...')}</code>
        <br />
        <code>{'headers: { Authorization: "Bearer <Token>" }'}</code>
        <br />
        {AGENT_TOOLS_TEXT}
      </Note>
    </>
  );
}
