// The try page: a live dictation through /v1/stream, a refine, a one-shot
// transcription and zemlo's status, all on zemlo's own origin.
import { pcmRms } from "/try/resample.js";

const $ = (id) => document.getElementById(id);
let setup = { codes: [], speech_threshold: 150 };

// ---- words ---------------------------------------------------------------

function showProblem(box, lines) {
  box.replaceChildren(...lines.map((line, i) => {
    const p = document.createElement("p");
    if (i === 0) p.className = "code";
    p.textContent = line;
    return p;
  }));
  box.hidden = false;
}

function hideProblem(box) {
  box.hidden = true;
  box.replaceChildren();
}

// A stream error code in the words zemlo-client uses for it.
function codeLines(code, said) {
  const words = setup.codes.find((entry) => entry.code === code);
  const lines = [`${code}: ${words ? words.meaning : "an error code this page does not know"}`];
  if (said) lines.push(`zemlo said: ${said}`);
  if (words) lines.push(words.what_to_do);
  return lines;
}

function seconds(ms) {
  return `${(ms / 1000).toFixed(2)} s`;
}

// ---- status --------------------------------------------------------------

async function loadStatus() {
  try {
    const reply = await fetch("/health");
    const health = await reply.json();
    $("status-zemlo").textContent = `answering on ${location.host}`;
    $("status-model").textContent = health.model;
  } catch (err) {
    $("status-zemlo").textContent = `not answering: ${err.message}`;
  }
}

function showPermission(state) {
  const words = {
    granted: "granted",
    denied: "denied: allow the microphone for this page in the browser's site settings, then reload",
    prompt: "the browser asks when you start dictating",
  };
  $("status-permission").textContent = words[state] || state;
}

async function watchPermission() {
  if (!navigator.permissions) return;
  try {
    const status = await navigator.permissions.query({ name: "microphone" });
    showPermission(status.state);
    status.onchange = () => showPermission(status.state);
  } catch {
    // A browser that cannot tell keeps "not asked yet".
  }
}

// ---- the microphone --------------------------------------------------------

// Why the browser gave no microphone, in words a user can act on.
function microphoneProblem(err) {
  switch (err && err.name) {
    case "NotAllowedError":
    case "SecurityError":
      showPermission("denied");
      return ["microphone: permission denied",
              "Allow the microphone for this page in the browser's site settings, then try again."];
    case "NotFoundError":
    case "OverconstrainedError":
      return ["microphone: none found", "Connect a microphone, or choose one in the system's sound settings."];
    case "NotReadableError":
    case "AbortError":
      return ["microphone: in use or not working",
              "Close other programs that use the microphone, then try again."];
    default:
      return [`microphone: ${err && err.message ? err.message : String(err)}`];
  }
}

async function openMicrophone(onChunk) {
  const media = await navigator.mediaDevices.getUserMedia({
    audio: { channelCount: 1, echoCancellation: false, noiseSuppression: false, autoGainControl: false },
  });
  showPermission("granted");
  const context = new AudioContext();
  context.resume();  // a context made after an await may start suspended
  try {
    await context.audioWorklet.addModule("/try/capture.js");
    const source = context.createMediaStreamSource(media);
    const node = new AudioWorkletNode(context, "zemlo-capture", { numberOfOutputs: 0 });
    node.port.onmessage = (event) => onChunk(event.data);
    source.connect(node);
    const device = media.getAudioTracks()[0].getSettings().sampleRate;
    return { media, context, node, deviceRate: device || context.sampleRate };
  } catch (err) {
    media.getTracks().forEach((track) => track.stop());
    context.close();
    throw err;
  }
}

function closeMicrophone(mic) {
  if (!mic) return;
  mic.media.getTracks().forEach((track) => track.stop());
  mic.context.close().catch(() => {});
}

function showRate(mic) {
  const rate = mic.context.sampleRate;
  const from = mic.deviceRate !== rate ? `the device gives ${mic.deviceRate} Hz; ` : "";
  $("status-rate").textContent = rate === 16000
    ? `${from}16000 Hz, sent as it is`
    : `${from}${rate} Hz, resampled to 16000 Hz`;
}

// ---- dictation -------------------------------------------------------------

function base64(bytes) {
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) {
    text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return btoa(text);
}

// dBFS from -60 to 0 on the meter.
function meterValue(rms) {
  const db = 20 * Math.log10(rms / 32768 + 1e-9);
  return Math.max(0, Math.min(1, (db + 60) / 60));
}

class Dictation {
  constructor(onEnd) {
    this.onEnd = onEnd;
    this.queued = [];  // chunks made before "started"
    this.started = false;
    this.stopping = false;
    this.heard = false;
    this.ended = false;
  }

  async begin() {
    this.mic = await openMicrophone((message) => this.fromMicrophone(message));
    showRate(this.mic);
    $("speech-state").textContent = "waiting for speech";
    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    this.socket = new WebSocket(`${scheme}//${location.host}/v1/stream`);
    this.socket.onopen = () => {
      this.sentStartAt = performance.now();
      this.socket.send(JSON.stringify({ type: "start" }));
    };
    this.socket.onmessage = (event) => this.fromZemlo(event.data);
    this.socket.onclose = (event) => this.closed(event);
  }

  fromMicrophone(message) {
    if (message.type === "flushed") {
      this.sendStop();
      return;
    }
    const rms = pcmRms(message.pcm);
    $("level").value = meterValue(rms);
    if (!this.heard && rms >= setup.speech_threshold) {
      this.heard = true;
      $("speech-state").textContent = "hearing speech";
    }
    if (this.started) this.sendAudio(message.pcm);
    else this.queued.push(message.pcm);
  }

  sendAudio(pcm) {
    if (this.socket.readyState !== WebSocket.OPEN) return;
    this.socket.send(JSON.stringify({ type: "audio", data: base64(pcm) }));
  }

  fromZemlo(data) {
    let message;
    try {
      message = JSON.parse(data);
    } catch {
      this.fail(["zemlo sent a message that is not JSON"]);
      return;
    }
    switch (message.type) {
      case "started": return this.onStarted();
      case "partial": $("partial").textContent = message.text; return;
      case "final": return this.onFinal(message.text);
      case "finished": return this.onFinished();
      case "error": return this.fail(codeLines(message.code, message.error));
    }
  }

  onStarted() {
    this.started = true;
    $("timings").textContent = `"started" after ${seconds(performance.now() - this.sentStartAt)}`;
    this.queued.forEach((pcm) => this.sendAudio(pcm));
    this.queued = [];
    if (this.stopRequested) this.stop();
  }

  onFinal(text) {
    $("partial").textContent = "";
    const line = document.createElement("p");
    line.textContent = text;
    $("finals").append(line);
    const refineText = $("refine-text");
    refineText.value = refineText.value ? `${refineText.value} ${text}` : text;
  }

  onFinished() {
    const after = seconds(performance.now() - this.stopSentAt);
    $("timings").textContent += `, "finished" ${after} after "stop"`;
    $("speech-state").textContent = "finished";
    this.end();
  }

  // Stop: the microphone's last samples go out before "stop".
  stop() {
    if (this.stopping) return;
    if (!this.started) {
      this.stopRequested = true;
      return;
    }
    this.stopping = true;
    $("speech-state").textContent = "finishing";
    this.mic.node.port.postMessage("flush");
    this.flushTimer = setTimeout(() => this.sendStop(), 1000);  // an audio thread that stalled
  }

  sendStop() {
    clearTimeout(this.flushTimer);
    if (this.stopSentAt !== undefined) return;
    closeMicrophone(this.mic);
    this.queued.forEach((pcm) => this.sendAudio(pcm));
    this.queued = [];
    this.stopSentAt = performance.now();
    if (this.socket.readyState === WebSocket.OPEN) this.socket.send(JSON.stringify({ type: "stop" }));
  }

  fail(lines) {
    showProblem($("dictate-error"), lines);
    $("speech-state").textContent = "failed";
    this.end();
  }

  closed(event) {
    if (this.ended) return;
    const how = event.code === 1006 ? "" : ` (close ${event.code}${event.reason ? ": " + event.reason : ""})`;
    const opened = this.sentStartAt !== undefined;
    this.fail([opened ? `zemlo ended the session before it finished${how}`
                      : `zemlo did not accept the live session on ${location.host}${how}`]);
  }

  end() {
    if (this.ended) return;
    this.ended = true;
    clearTimeout(this.flushTimer);
    closeMicrophone(this.mic);
    $("level").value = 0;
    if (this.socket && this.socket.readyState <= WebSocket.OPEN) this.socket.close(1000);
    this.onEnd();
  }
}

function setupDictation() {
  const button = $("dictate-button");
  if (!navigator.mediaDevices || !window.AudioWorkletNode) {
    showProblem($("dictate-error"), [
      "microphone: this browser gives it only to secure pages",
      `Open http://127.0.0.1:${location.port}/try or http://localhost:${location.port}/try instead.`,
    ]);
    return;
  }
  let session = null;
  const idle = () => {
    session = null;
    button.textContent = "Start dictation";
    button.classList.remove("recording");
    button.disabled = false;
  };
  button.onclick = async () => {
    if (session) {
      session.stop();
      button.disabled = true;
      button.textContent = "Finishing…";
      return;
    }
    hideProblem($("dictate-error"));
    $("partial").textContent = "";
    $("finals").replaceChildren();
    $("timings").textContent = "";
    session = new Dictation(idle);
    button.textContent = "Stop";
    button.classList.add("recording");
    try {
      await session.begin();
    } catch (err) {
      showProblem($("dictate-error"), microphoneProblem(err));
      $("speech-state").textContent = "idle";
      idle();
    }
  };
  button.disabled = false;
}

// ---- refine ----------------------------------------------------------------

async function postJSON(path, value) {
  const reply = await fetch(path, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(value),
  });
  return { status: reply.status, body: await reply.json() };
}

async function refine() {
  const box = $("refine-error");
  hideProblem(box);
  $("refined").textContent = "";
  $("refine-time").textContent = "refining…";
  const style = $("refine-style").value.trim() || "default";
  const began = performance.now();
  let reply;
  try {
    reply = await postJSON("/v1/refine", { text: $("refine-text").value, style });
  } catch (err) {
    $("refine-time").textContent = "";
    showProblem(box, [`refine: zemlo did not answer (${err.message})`]);
    return;
  }
  const took = performance.now() - began;
  if (reply.status !== 200) {
    $("refine-time").textContent = "";
    showProblem(box, [`refine: ${reply.body.error} (HTTP ${reply.status})`]);
    return;
  }
  $("refined").textContent = reply.body.refined_text;
  $("refine-time").textContent =
    `answered in ${seconds(took)} (the model call: ${reply.body.duration_ms} ms), style "${style}"`;
  if (reply.body.fallback) {
    showProblem(box, ["refine fell back: the text above is the input, unchanged",
                      `zemlo said: ${reply.body.error}`]);
  }
}

// ---- one-shot transcription ----------------------------------------------

function upload(file, onProgress) {
  return new Promise((resolve, reject) => {
    const request = new XMLHttpRequest();
    request.open("POST", "/v1/transcribe-sync");
    request.upload.onprogress = (event) => {
      if (event.lengthComputable) onProgress(event.loaded / event.total);
    };
    request.upload.onload = () => onProgress(1);
    request.onload = () => {
      let body;
      try {
        body = JSON.parse(request.responseText);
      } catch {
        body = { error: request.responseText.trim() };
      }
      resolve({ status: request.status, body });
    };
    request.onerror = () => reject(new Error("the connection to zemlo failed"));
    const form = new FormData();
    form.append("file", file, file.name);
    request.send(form);
  });
}

async function transcribe() {
  const box = $("transcribe-error");
  hideProblem(box);
  $("transcript").textContent = "";
  $("transcribe-time").textContent = "";
  const file = $("transcribe-file").files[0];
  if (!file) {
    showProblem(box, ["transcribe: choose an audio file first"]);
    return;
  }
  const progress = $("upload-progress");
  const state = $("upload-state");
  const began = performance.now();
  const button = $("transcribe-button");
  button.disabled = true;
  try {
    const reply = await upload(file, (part) => {
      progress.value = part;
      state.textContent = part < 1 ? `uploading ${Math.round(part * 100)} %` : "uploaded, transcribing…";
    });
    const took = performance.now() - began;
    if (reply.status !== 200) {
      state.textContent = "";
      showProblem(box, [`transcribe: ${reply.body.error} (HTTP ${reply.status})`]);
      return;
    }
    state.textContent = "done";
    $("transcript").textContent = reply.body.text;
    $("transcribe-time").textContent =
      `${file.name}: answered in ${seconds(took)} (the cloud call: ${reply.body.duration_ms} ms)`;
  } catch (err) {
    state.textContent = "";
    showProblem(box, [`transcribe: ${err.message}`]);
  } finally {
    button.disabled = false;
  }
}

// ---- start -----------------------------------------------------------------

async function main() {
  $("refine-button").onclick = refine;
  $("transcribe-button").onclick = transcribe;
  loadStatus();
  watchPermission();
  try {
    const reply = await fetch("/try/setup.json");
    setup = await reply.json();
  } catch (err) {
    showProblem($("dictate-error"), [`zemlo did not answer (${err.message})`]);
    return;
  }
  setupDictation();
  document.body.dataset.ready = "true";
}

main();
