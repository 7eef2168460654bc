// A child process as a promise: its stdout when it exits 0, else an error with the end of stderr.
// options go to spawn (env, cwd).
import { spawn } from 'node:child_process';

export function run(cmd, args, input, options = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, { ...options, stdio: ['pipe', 'pipe', 'pipe'] });
    const out = [], err = [];
    child.stdout.on('data', (d) => out.push(d));
    child.stderr.on('data', (d) => err.push(d));
    child.on('error', reject);
    child.on('close', (code) => {
      if (code === 0) resolve(Buffer.concat(out));
      else reject(new Error(`${cmd} exited ${code}: ${Buffer.concat(err).toString().trim().slice(-500)}`));
    });
    child.stdin.on('error', () => {});
    child.stdin.end(input ?? null);
  });
}
