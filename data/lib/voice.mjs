// A Piper voice for the JavaScript side: its two files (fetched by name from the Hugging Face hub,
// or taken from a folder) and worker processes that load it once and speak one text per request.
// The pack build speaks with the engine record's voice; the intelligibility bench also with others.
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { engine } from './engine.mjs';
import { run } from './run.mjs';

const VOICE_TOOL = path.join(path.dirname(fileURLToPath(import.meta.url)), 'piper_voice.py');

// The voice's two files with their hashes and the versions of the packages that turn them into
// audio; voice.config is its parsed .onnx.json. No voice: one line saying how to supply it.
export async function loadVoice(python, voiceDir, e = engine) {
  const { repo, folder } = e.hub;
  let answer;
  try {
    answer = await run(python, [VOICE_TOOL, 'fetch', repo, folder, e.voice, ...(voiceDir ? [voiceDir] : [])]);
  } catch (err) {
    const reason = err.message.split('\n').filter(Boolean).at(-1).replace(/^.*exited \d+: /, '');
    throw new Error(`the ${e.name} voice ${e.voice} could not be had (${reason}); ` +
      `let the build reach the Hugging Face hub (${repo}), or pass -DLANJIAN_PIPER_VOICE=<folder holding ` +
      `${e.voice}.onnx and ${e.voice}.onnx.json>`);
  }
  const voice = JSON.parse(answer.toString());
  voice.config = JSON.parse(fs.readFileSync(voice.configFile = voice.config, 'utf8'));
  return voice;
}

// One voice worker: a process that loaded the model once and speaks one text per request, into a
// clip of the synthetic family ({ text, clip: file }; the worker encodes it with the clip settings
// given, lib/clip.mjs) or into a WAVE file at the voice's own sample rate ({ text, wav: file }).
export function startWorker(python, voice, settings = engine.settings, clip = undefined) {
  const child = spawn(python, [VOICE_TOOL, 'serve', voice.fixedModel, voice.configFile, JSON.stringify(settings),
    ...(clip ? [JSON.stringify(clip)] : [])], { stdio: ['pipe', 'pipe', 'pipe'] });
  const waiting = [];
  let stderr = '', ended = null;
  child.stderr.on('data', (d) => { stderr = (stderr + d).slice(-2000); });
  readline.createInterface({ input: child.stdout }).on('line', (line) => waiting.shift()?.resolve(JSON.parse(line)));
  const fail = (why) => {
    ended = new Error(`voice worker ${why}: ${stderr.trim().split('\n').slice(-3).join(' | ')}`);
    for (const w of waiting.splice(0)) w.reject(ended);
  };
  child.on('error', (err) => fail(`did not start (${err.message})`));
  child.on('exit', (code) => fail(`exited ${code}`));
  child.stdin.on('error', () => {});
  const next = () => new Promise((resolve, reject) => (ended ? reject(ended) : waiting.push({ resolve, reject })));
  const ready = next();
  return {
    ready,
    speak(request) {
      const answer = next();
      child.stdin.write(JSON.stringify(request) + '\n');
      return answer;
    },
    stop() { child.stdin.end(); },
  };
}
