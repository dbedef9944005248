// The microphone's audio thread: mixes the input down to mono, resamples it
// to 16 kHz and posts 100 ms chunks of 16-bit PCM to the page.
import { Resampler, toPcm16 } from "/try/resample.js";

const kRate = 16000;
const kChunkSamples = kRate / 10;

class Capture extends AudioWorkletProcessor {
  constructor() {
    super();
    this.resampler = new Resampler(sampleRate, kRate);  // the context's own rate
    this.chunk = new Float32Array(kChunkSamples);
    this.filled = 0;
    this.running = true;
    this.port.onmessage = (event) => {
      if (event.data === "flush") this.flush();
    };
  }

  process(inputs) {
    if (!this.running) return false;
    const channels = inputs[0];
    if (channels && channels.length > 0) this.take(this.resampler.push(mixDown(channels)));
    return true;
  }

  take(samples) {
    let from = 0;
    while (from < samples.length) {
      const n = Math.min(samples.length - from, kChunkSamples - this.filled);
      this.chunk.set(samples.subarray(from, from + n), this.filled);
      this.filled += n;
      from += n;
      if (this.filled === kChunkSamples) this.post();
    }
  }

  post() {
    const pcm = toPcm16(this.chunk.subarray(0, this.filled));
    this.filled = 0;
    this.port.postMessage({ type: "chunk", pcm }, [pcm.buffer]);
  }

  // The last, shorter chunk once the page stops: nothing heard is dropped.
  flush() {
    if (!this.running) return;
    this.take(this.resampler.flush());
    if (this.filled > 0) this.post();
    this.running = false;
    this.port.postMessage({ type: "flushed" });
  }
}

function mixDown(channels) {
  if (channels.length === 1) return channels[0];
  const mono = new Float32Array(channels[0].length);
  for (const channel of channels) {
    for (let i = 0; i < mono.length; i++) mono[i] += channel[i] / channels.length;
  }
  return mono;
}

registerProcessor("zemlo-capture", Capture);
