// Server-sent events of a streamed chat completion: the buffer is split at blank lines and each
// complete event block gives a text fragment, the end marker, or nothing.
import { RUNTIME_MESSAGES, RuntimeError } from './errors.js';

export const END_MARKER = '[DONE]';

const BLANK_LINE = /\r?\n\r?\n/;

// The complete event blocks of the buffer and the remainder (possibly empty or incomplete).
export function splitEventBlocks(buffer) {
  const pieces = buffer.split(BLANK_LINE);
  const rest = pieces.pop();
  return { blocks: pieces, rest };
}

function finite(value) {
  return typeof value === 'number' && Number.isFinite(value) ? value : null;
}

function objectOrNull(value) {
  return value && typeof value === 'object' ? value : null;
}

export function buildStreamMetrics(value) {
  const usage = objectOrNull(value.usage);
  const timings = objectOrNull(value.timings);
  return {
    generatedTokens: finite(usage?.completion_tokens) ?? finite(timings?.predicted_n),
    tokensPerSecond: finite(timings?.predicted_per_second),
    usage,
    timings,
  };
}

// The data of a block: its "data:" lines (exact, first column), each without the five characters
// and the white space after them, joined by "\n", trimmed. Other lines are ignored.
export function eventData(block) {
  return block
    .split(/\r?\n/)
    .filter((line) => line.startsWith('data:'))
    .map((line) => line.slice(5).replace(/^\s+/, ''))
    .join('\n')
    .trim();
}

// One event block → { text, done }. Metrics are reported before the error test, once for every
// event that carries `usage` or `timings`.
export function parseStreamEvent(block, onMetrics) {
  const data = eventData(block);
  if (data === '') return { text: '', done: false };
  if (data === END_MARKER) return { text: '', done: true };
  let value;
  try {
    value = JSON.parse(data);
  } catch (error) {
    throw new RuntimeError('RUNTIME_BAD_RESPONSE', RUNTIME_MESSAGES.badStream, { cause: error });
  }
  if (!value || typeof value !== 'object') return { text: '', done: false };
  if (typeof onMetrics === 'function' && (value.usage != null || value.timings != null)) {
    onMetrics(buildStreamMetrics(value));
  }
  if (value.error) {
    const message = value.error && typeof value.error.message === 'string' && value.error.message;
    throw new RuntimeError('RUNTIME_STREAM_ERROR', message || RUNTIME_MESSAGES.streamError);
  }
  const first = Array.isArray(value.choices) ? value.choices[0] : undefined;
  const content = first && first.delta ? first.delta.content : undefined;
  return { text: typeof content === 'string' ? content : '', done: false };
}
