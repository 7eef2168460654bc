// Time of the data check (tests/data/validate.mjs, every check included) against its reference:
// one bare pass that decodes every distinct clip once with the same decoder in the same way
// (clip-decode --bare: one process, the same number of worker threads, a libmpg123 decoder per
// thread, nothing checked). Both are timed end to end as processes, in alternating order, in the
// same run; the figures are medians.
//
//   node bench/data/validator.mjs <content-dir> <clip-decode> [--rounds 5] [--jobs N]
//
// --jobs sets LANJIAN_TEST_JOBS for the check and the thread count of the bare pass (default: one
// per core). Target: the check at most 3 × the bare pass, and at most 60 s.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import crypto from 'node:crypto';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const args = process.argv.slice(2);
const [dir, decoder] = args;
const opt = (name, def) => { const i = args.indexOf(`--${name}`); return i >= 0 ? Number(args[i + 1]) : def; };
const ROUNDS = opt('rounds', 5), JOBS = opt('jobs', os.availableParallelism());
if (!dir || !decoder || !(ROUNDS >= 1) || !(JOBS >= 1)) {
  console.error('usage: node validator.mjs <content-dir> <clip-decode> [--rounds N] [--jobs N]');
  process.exit(2);
}
const validator = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../tests/data/validate.mjs');
const packPath = path.join(dir, 'american.clips');

// The bare pass's input, made once before timing: the ranges of the distinct clips.
function distinctRanges() {
  const pack = fs.readFileSync(packPath);
  const index = JSON.parse(fs.readFileSync(path.join(dir, 'american-index.json'), 'utf8'));
  const seen = new Set(), lines = [];
  for (const [offset, length] of Object.values(index)) {
    const hash = crypto.createHash('sha1').update(pack.subarray(offset, offset + length)).digest('hex');
    if (!seen.has(hash)) { seen.add(hash); lines.push(`${offset} ${length}\n`); }
  }
  return lines.join('');
}

// Runs a process to its end; resolves with its wall time in seconds and its output.
function timed(cmd, argv, { input, env } = {}) {
  return new Promise((resolve, reject) => {
    const started = performance.now();
    const child = spawn(cmd, argv, { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, ...env } });
    const out = [];
    child.stdout.on('data', (d) => out.push(d));
    child.stderr.on('data', (d) => out.push(d));
    child.on('error', reject);
    child.on('close', (code) => {
      const seconds = (performance.now() - started) / 1000;
      const text = Buffer.concat(out).toString();
      if (code !== 0) reject(new Error(`${cmd} ${argv.join(' ')} exited ${code}:\n${text.slice(-2000)}`));
      else resolve({ seconds, text });
    });
    child.stdin.on('error', () => {});
    child.stdin.end(input ?? '');
  });
}

const runCheck = () => timed(process.execPath, [validator, dir, decoder], { env: { LANJIAN_TEST_JOBS: String(JOBS) } });
const runBare = (ranges) => timed(decoder, [packPath, String(JOBS), '--bare'], { input: ranges });

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); const m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };
const spread = (xs) => `${Math.min(...xs).toFixed(2)}–${Math.max(...xs).toFixed(2)} s`;

const ranges = distinctRanges();
const clips = ranges.split('\n').length - 1;
console.log(`${os.availableParallelism()} cores, ${JOBS} decoder threads, ${clips} distinct clips, ${ROUNDS} rounds`);
await runBare(ranges); // warm the page cache and the binary before the first timed round
const check = [], bare = [];
for (let r = 0; r < ROUNDS; r++) {
  const order = r % 2 ? [['bare', runBare], ['check', runCheck]] : [['check', runCheck], ['bare', runBare]];
  for (const [name, run] of order) {
    const { seconds, text } = await run(ranges);
    if (name === 'check' && !text.includes('all data invariants hold')) throw new Error(`the data check failed:\n${text}`);
    (name === 'check' ? check : bare).push(seconds);
  }
}
const ratio = median(check) / median(bare);
console.log(`data check: median ${median(check).toFixed(2)} s (${spread(check)})`);
console.log(`bare decode pass: median ${median(bare).toFixed(2)} s (${spread(bare)})`);
console.log(`ratio ${ratio.toFixed(2)} × (target ≤ 3 ×; check ≤ 60 s)`);
