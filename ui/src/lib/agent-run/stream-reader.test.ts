// @vitest-environment node
// The event-stream reader on streams built in the test: how pieces are cut is the test's choice.
import { describe, expect, it } from 'vitest';
import { MAX_EVENT_CHARS, OVERSIZED_EVENT_TEXT, readEventStream } from './client';

const enc = new TextEncoder();

// A stream that hands out each piece only when the reader asks; `before(i)` runs first.
function piecesStream(pieces: string[], before: (i: number) => Promise<void> = async () => {}): ReadableStream<Uint8Array> {
  let i = 0;
  return new ReadableStream<Uint8Array>({
    async pull(controller) {
      if (i >= pieces.length) {
        controller.close();
        return;
      }
      await before(i);
      controller.enqueue(enc.encode(pieces[i++]));
    },
  });
}

async function read(pieces: string[]) {
  const events: unknown[] = [];
  const errors: string[] = [];
  await readEventStream(piecesStream(pieces), { onEvent: (e) => events.push(e), onTransportError: (e) => errors.push(e.message) });
  return { events, errors };
}

describe('frames ended by CRLF CRLF', () => {
  const cases: Array<{ name: string; pieces: string[]; events: unknown[] }> = [
    { name: 'CRLF CRLF after each frame', pieces: ['data: {"type":"a"}\r\n\r\ndata: {"type":"b"}\r\n\r\n'], events: [{ type: 'a' }, { type: 'b' }] },
    { name: 'the delimiter cut after its first CR', pieces: ['data: {"type":"a"}\r', '\n\r\ndata: {"type":"b"}\r\n\r\n'], events: [{ type: 'a' }, { type: 'b' }] },
    { name: 'the delimiter cut in its middle', pieces: ['data: {"type":"a"}\r\n', '\r\n', 'data: {"type":"b"}\n\n'], events: [{ type: 'a' }, { type: 'b' }] },
    { name: 'CRLF and LF endings mixed', pieces: ['data: {"type":"a"}\r\ndata: {"type":"b"}\r\n\r\ndata: {"type":"c"}\n\n'], events: [{ type: 'a' }, { type: 'b' }, { type: 'c' }] },
    { name: 'many frames in one piece', pieces: [Array.from({ length: 500 }, (_, i) => `data: {"n":${i}}\r\n\r\n`).join('')], events: Array.from({ length: 500 }, (_, n) => ({ n })) },
  ];
  it.each(cases)('$name', async ({ pieces, events }) => {
    const got = await read(pieces);
    expect(got.events).toEqual(events);
    expect(got.errors).toEqual([]);
  });

  it('hands event a on before the second piece arrives', async () => {
    const seen: unknown[] = [];
    let seenBeforeSecond: unknown[] | null = null;
    const body = piecesStream(['data: {"type":"a"}\r\n\r\n', 'data: {"type":"b"}\r\n\r\n'], async (i) => {
      if (i === 1) seenBeforeSecond = [...seen];
    });
    await readEventStream(body, { onEvent: (e) => seen.push(e) });
    expect(seenBeforeSecond).toEqual([{ type: 'a' }]);
    expect(seen).toEqual([{ type: 'a' }, { type: 'b' }]);
  });
});

describe('an event past the cap', () => {
  const piece = 'x'.repeat(64 * 1024);

  it('16 MiB without a blank line is one transport error, and reading goes on after the next blank line', async () => {
    const pieces = ['data: {"type":"before"}\n\ndata: ', ...Array.from({ length: 256 }, () => piece), '\n\ndata: {"type":"after"}\n\n'];
    const started = performance.now();
    const got = await read(pieces);
    const elapsed = performance.now() - started;
    console.info(`16 MiB without a blank line, in 64 KiB pieces: read in ${elapsed.toFixed(1)} ms`);
    expect(got.errors).toEqual([OVERSIZED_EVENT_TEXT]);
    expect(got.events).toEqual([{ type: 'before' }, { type: 'after' }]);
  });

  it('a whole frame over the cap in one piece is dropped; one exactly at the cap is read', async () => {
    const at = (chars: number) => {
      const head = 'data: {"type":"big","pad":"';
      const tail = '"}';
      return head + 'p'.repeat(chars - head.length - tail.length) + tail;
    };
    const got = await read([`${at(MAX_EVENT_CHARS + 1)}\n\n${at(MAX_EVENT_CHARS)}\r\n\r\ndata: {"type":"next"}\n\n`]);
    expect(got.errors).toEqual([OVERSIZED_EVENT_TEXT]);
    expect(got.events.map((e) => (e as { type: string }).type)).toEqual(['big', 'next']);
  });

  it('an unended stream past the cap leaves no last frame behind', async () => {
    const got = await read(['data: ', ...Array.from({ length: 20 }, () => piece)]);
    expect(got.errors).toEqual([OVERSIZED_EVENT_TEXT]);
    expect(got.events).toEqual([]);
  });
});
