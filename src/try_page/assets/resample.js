// Streaming sample-rate conversion of the microphone to zemlo's 16 kHz.
// Each output sample is a windowed-sinc low-pass at the lower of the two
// Nyquist frequencies, so a 48 kHz microphone does not fold what lies above
// 8 kHz back into the speech band. Kernels are cached per fractional phase.

const kZeroCrossings = 8;  // of the low-pass on each side
const kPhases = 256;       // fractional positions a kernel is cached for

function blackman(t) {  // t in [-1, 1]
  return 0.42 + 0.5 * Math.cos(Math.PI * t) + 0.08 * Math.cos(2 * Math.PI * t);
}

export class Resampler {
  constructor(inRate, outRate) {
    if (!(inRate > 0) || !(outRate > 0)) throw new RangeError("sample rates must be positive");
    this.inRate = inRate;
    this.outRate = outRate;
    this.step = inRate / outRate;  // input samples per output sample
    // Cycles per input sample, a little below Nyquist for a transition band.
    this.cutoff = 0.45 * Math.min(1, outRate / inRate);
    this.half = Math.ceil(kZeroCrossings / (2 * this.cutoff));
    this.kernels = new Map();
    // Input not yet used up, and where the next output falls in it. The
    // stream starts with silence before the first sample.
    this.buffer = new Float32Array(this.half);
    this.position = this.half;
  }

  // Resamples the next block of input; returns what can be computed so far.
  push(input) {
    if (this.inRate === this.outRate) return Float32Array.from(input);
    this.append(input);
    return this.drain();
  }

  // The rest of the stream, as if silence followed it.
  flush() {
    if (this.inRate === this.outRate) return new Float32Array(0);
    const end = this.buffer.length;
    this.append(new Float32Array(this.half + 1));
    return this.drain(end);
  }

  append(input) {
    const joined = new Float32Array(this.buffer.length + input.length);
    joined.set(this.buffer);
    joined.set(input, this.buffer.length);
    this.buffer = joined;
  }

  drain(end = Infinity) {
    const out = [];
    while (this.position + this.half < this.buffer.length && this.position < end) {
      out.push(this.sampleAt(this.position));
      this.position += this.step;
    }
    const used = Math.max(0, Math.floor(this.position) - this.half);
    this.buffer = this.buffer.slice(used);
    this.position -= used;
    return Float32Array.from(out);
  }

  sampleAt(position) {
    const first = Math.floor(position) - this.half + 1;
    const phase = Math.round((position - Math.floor(position)) * kPhases);
    const kernel = this.kernelFor(phase);
    let sum = 0;
    for (let i = 0; i < kernel.length; i++) sum += this.buffer[first + i] * kernel[i];
    return sum;
  }

  // Taps for an output at fraction phase/kPhases past an input sample,
  // scaled to a gain of exactly 1 for a constant input.
  kernelFor(phase) {
    let kernel = this.kernels.get(phase);
    if (kernel) return kernel;
    kernel = new Float32Array(2 * this.half);
    const fraction = phase / kPhases;
    let total = 0;
    for (let i = 0; i < kernel.length; i++) {
      const x = i - this.half + 1 - fraction;  // distance from the output, in input samples
      const arg = 2 * this.cutoff * x;
      const sinc = arg === 0 ? 1 : Math.sin(Math.PI * arg) / (Math.PI * arg);
      kernel[i] = Math.abs(x) >= this.half ? 0 : sinc * blackman(x / this.half);
      total += kernel[i];
    }
    for (let i = 0; i < kernel.length; i++) kernel[i] /= total;
    this.kernels.set(phase, kernel);
    return kernel;
  }
}

// Float samples in [-1, 1] as 16-bit little-endian PCM bytes.
export function toPcm16(samples) {
  const bytes = new Uint8Array(samples.length * 2);
  const view = new DataView(bytes.buffer);
  for (let i = 0; i < samples.length; i++) {
    const s = Math.max(-1, Math.min(1, samples[i]));
    view.setInt16(2 * i, Math.round(s * 32767), true);
  }
  return bytes;
}

// Root mean square of 16-bit little-endian PCM bytes, on zemlo's scale.
export function pcmRms(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const count = Math.floor(bytes.byteLength / 2);
  if (count === 0) return 0;
  let sum = 0;
  for (let i = 0; i < count; i++) {
    const s = view.getInt16(2 * i, true);
    sum += s * s;
  }
  return Math.sqrt(sum / count);
}
