// A scripted HTTP server for the tests of what talks to one (WebDAV, calendar subscriptions): it
// records every request and answers each with the next answer of its queue; `hold` keeps the
// next answer back until the test releases it. With the queue empty a request fails as a
// network failure does.
import { HttpHeaders, type HttpFetch, type HttpRequestInit } from '../../runtime/http';

export interface SentRequest {
  method: string;
  url: string;
  headers: Record<string, string>;
  body: string | null;
}

/** A response (its body may fail to read), or a failure of the request itself. */
export type QueuedAnswer = { status: number; headers?: Record<string, string>; body?: string; bodyFails?: unknown } | { throws: unknown };

export interface QueuedHttp {
  http: HttpFetch;
  sent: SentRequest[];
  /** Queues answers for the next requests. */
  answer(...answers: QueuedAnswer[]): void;
  /** Queues an answer that waits until the returned function gives it. */
  hold(): (answer: QueuedAnswer) => void;
}

export function queuedHttp(...answers: QueuedAnswer[]): QueuedHttp {
  const sent: SentRequest[] = [];
  const queue: Array<QueuedAnswer | Promise<QueuedAnswer>> = [...answers];
  const http: HttpFetch = async (url: string, init?: HttpRequestInit) => {
    sent.push({ method: init?.method ?? 'GET', url, headers: { ...(init?.headers as Record<string, string>) }, body: init?.body ?? null });
    const a = await (queue.shift() ?? Promise.reject(new TypeError('network: nobody answers')));
    if ('throws' in a) throw a.throws;
    return {
      ok: a.status >= 200 && a.status < 300,
      status: a.status,
      statusText: '',
      url,
      headers: new HttpHeaders(Object.entries(a.headers ?? {})),
      text: async () => {
        if (a.bodyFails) throw a.bodyFails;
        return a.body ?? '';
      },
    };
  };
  return {
    http,
    sent,
    answer: (...more) => void queue.push(...more),
    hold() {
      let release!: (a: QueuedAnswer) => void;
      queue.push(new Promise<QueuedAnswer>((resolve) => (release = resolve)));
      return (a) => release(a);
    },
  };
}
