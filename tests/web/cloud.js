'use strict';
// The cloud fixture of the page tests: the real lanjian-cloud on a temporary SQLite file
// with a certificate made at run time, and the page's server relaying to it.

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const https = require('node:https');
const { after } = require('node:test');
const { useBrowser, makeCertificate } = require('./harness');

const START_TIMEOUT_MS = 20000;
const STOP_TIMEOUT_MS = 30000;  // the service's own stop grace is 15 s
const CLOUD_PATH = process.env.LANJIAN_CLOUD || path.join(__dirname, '..', '..', 'build', 'cloud', 'lanjian-cloud');

// Where each thread of a process that hangs is, when gdb is at hand (a diagnosis only).
function stacks(pid) {
  try {
    return '\nits threads:\n' + execFileSync('gdb', ['-p', String(pid), '-batch', '-ex', 'thread apply all bt'],
      { encoding: 'utf8', timeout: 20000, stdio: ['ignore', 'pipe', 'ignore'] });
  } catch (_) {
    return '';
  }
}

// One service process; `stop` and `start` again keep its port and its database, so a test
// can take the service away and bring it back.
class Cloud {
  constructor({ admin } = {}) {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lanjian-cloud-'));
    Object.assign(this, makeCertificate(this.dir));
    this.admin = admin;
    this.listen = '127.0.0.1:0';
    this.child = null;
    this.log = [];       // one line per request, as the service logs it
  }

  async start() {
    const args = ['--listen', this.listen, '--tls-cert', this.cert, '--tls-key', this.key,
                  '--db', 'sqlite:' + path.join(this.dir, 'cloud.db')];
    if (this.admin) args.push('--admin', this.admin);
    const child = spawn(CLOUD_PATH, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    process.once('exit', () => child.kill());
    this.child = child;
    this.ended = null;
    child.on('exit', (code, signal) => { this.ended = { code, signal }; });
    let err = '';
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => {
      err += chunk;
      const lines = err.split('\n');
      err = lines.pop();
      this.log.push(...lines);
    });
    await new Promise((resolve, reject) => {
      let out = '';
      const timer = setTimeout(() => reject(new Error('lanjian-cloud printed no address')), START_TIMEOUT_MS);
      child.on('exit', (code) => reject(new Error('lanjian-cloud ended early with ' + code)));
      child.stdout.setEncoding('utf8');
      child.stdout.on('data', (chunk) => {
        out += chunk;
        const found = /listening on (https:\/\/[^\s]+)/.exec(out);
        if (!found) return;
        clearTimeout(timer);
        child.removeAllListeners('exit');
        this.origin = found[1].replace(/\/$/, '');
        this.listen = new URL(this.origin).host;
        resolve();
      });
    });
  }

  async stop() {
    if (!this.child) return;
    const child = this.child;
    this.child = null;
    if (this.ended) {
      throw new Error('lanjian-cloud had ended already (' + JSON.stringify(this.ended) +
                      '); its last lines:\n' + this.log.slice(-20).join('\n'));
    }
    // The service ends within its stop grace; a test that waited longer would hang the run.
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        const threads = stacks(child.pid);
        child.kill('SIGKILL');
        reject(new Error('lanjian-cloud did not end within ' + STOP_TIMEOUT_MS + ' ms of SIGTERM; ' +
                         'its last lines:\n' + this.log.slice(-20).join('\n') + threads));
      }, STOP_TIMEOUT_MS);
      child.once('exit', () => { clearTimeout(timer); resolve(); });
      child.kill('SIGTERM');
    });
  }

  // How many requests of this path the service has logged.
  count(apiPath) {
    return this.log.filter((line) => line.includes(' ' + apiPath + ' ')).length;
  }

  // A call straight to the service (the other side of a conversation, a quick setup).
  call(apiPath, body = {}, token) {
    const data = JSON.stringify(body);
    const headers = { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(data) };
    if (token) headers.Authorization = 'Bearer ' + token;
    return new Promise((resolve, reject) => {
      const request = https.request(this.origin + apiPath, { method: 'POST', headers, ca: fs.readFileSync(this.cert) },
        (response) => {
          let text = '';
          response.setEncoding('utf8');
          response.on('data', (chunk) => { text += chunk; });
          response.on('end', () => {
            let json = {};
            try { json = JSON.parse(text); } catch (_) { /* empty body */ }
            resolve({ status: response.statusCode, body: json });
          });
        });
      request.on('error', reject);
      request.end(data);
    });
  }

  async register(name, password = 'correct horse battery') {
    const answer = await this.call('/api/register', { name, password });
    if (answer.status !== 200) throw new Error('register ' + name + ': ' + JSON.stringify(answer));
    return { ...answer.body, password };
  }
}

// Starts the service, then the page's server relaying to it and the browser.
function useCloud(options = {}) {
  const cloud = new Cloud(options);
  const env = useBrowser({
    server: async () => {
      await cloud.start();
      return { args: ['--cloud-origin', cloud.origin], env: { SSL_CERT_FILE: cloud.cert } };
    },
  });
  after(async () => {
    await cloud.stop();
    fs.rmSync(cloud.dir, { recursive: true, force: true });
  });
  return { env, cloud };
}

// An older service for the cases our service cannot show: every call answers `status`
// (404 at first) with a body of its own choice, over HTTPS with a certificate made at run time.
function useOlderService() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lanjian-older-'));
  const { cert, key } = makeCertificate(dir);
  const older = { status: 404, body: '{}', paths: [] };
  const server = https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }, (req, res) => {
    older.paths.push(req.url);
    req.resume();
    req.on('end', () => {
      res.writeHead(older.status, { 'Content-Type': 'application/json' });
      res.end(older.body);
    });
  });
  const env = useBrowser({
    server: async () => {
      await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
      const origin = 'https://127.0.0.1:' + server.address().port;
      return { args: ['--cloud-origin', origin], env: { SSL_CERT_FILE: cert } };
    },
  });
  after(async () => {
    await new Promise((resolve) => server.close(resolve));
    fs.rmSync(dir, { recursive: true, force: true });
  });
  return { env, older };
}

// Signs the page in through the form, as a learner does, and waits for the hub.
async function signIn(page, account) {
  await page.click('nav button:nth-child(3)');
  await page.fill('#username', account.name);
  await page.fill('#password', account.password);
  await page.click('#auth-form button[type="submit"]');
  await page.waitForSelector('#logout');
}

module.exports = { Cloud, useCloud, useOlderService, signIn };
