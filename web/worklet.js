// The speaker on the audio thread: the band-limited synthesiser in its own
// small WebAssembly module (synth.wasm, no imports, no shared memory), fed
// the speaker's changes as (frame of the context, timer divisor) pairs and
// pulled 128 frames at a time, rendering at the context's sample rate,
// heard through the speaker model the listener chose.
// Nothing here waits or allocates per block.
//
// A change that arrives for a frame already rendered came too late to sound
// where it was meant to: that is this speaker's underrun, counted and
// reported on request.
'use strict';

class TonarelloSpeaker extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const opts = options.processorOptions;
    const module = new WebAssembly.Module(opts.wasm);
    this.synth = new WebAssembly.Instance(module, {}).exports;
    this.synth._initialize();
    // sampleRate: the context's, a global of the worklet's scope.
    this.synth.synth_start(opts.amplitude, sampleRate, opts.speaker);
    // The synthesiser renders into one fixed block: one view of it, made once.
    this.pcm = new Int16Array(this.synth.memory.buffer, this.synth.synth_block(0), 4096);
    // The context's frame where this node's output begins: changes come in
    // context frames (its currentTime), and the context may have run for a
    // while before the node was made.
    this.originFrame = currentFrame;
    this.underruns = 0;
    this.changes = 0;
    // The least time, in frames, by which a change beat the rendering: what
    // was left of its lead when it arrived.
    this.leastMargin = null;
    for (const [frame, divisor] of opts.changes || []) this.place(frame, divisor);
    this.port.onmessage = (e) => {
      const m = e.data;
      if (m.type === 'change') {
        this.place(m.frame, m.divisor);
      } else if (m.type === 'speaker') {
        this.synth.synth_speaker(m.model);
      } else if (m.type === 'stats') {
        this.port.postMessage({
          type: 'stats',
          underruns: this.underruns,
          changes: this.changes,
          frames: this.synth.synth_frames(),
          originFrame: this.originFrame,
          leastMarginMs: this.leastMargin === null ? null : (this.leastMargin * 1000) / sampleRate,
        });
      }
    };
  }

  place(contextFrame, divisor) {
    ++this.changes;
    const frame = contextFrame - this.originFrame;
    const margin = frame - this.synth.synth_frames();
    if (margin < 0) ++this.underruns;
    if (this.leastMargin === null || margin < this.leastMargin) this.leastMargin = margin;
    this.synth.synth_set(frame, divisor);
  }

  process(inputs, outputs) {
    const out = outputs[0][0];
    this.synth.synth_block(out.length);
    const pcm = this.pcm;
    for (let i = 0; i < out.length; ++i) out[i] = pcm[i] / 32768;
    for (let ch = 1; ch < outputs[0].length; ++ch) outputs[0][ch].set(out);
    return true;
  }
}

registerProcessor('tonarello-speaker', TonarelloSpeaker);
