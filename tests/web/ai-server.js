'use strict';
// A stand-in for the OpenAI-compatible AI service, for the page tests: HTTPS on 127.0.0.1 with a
// certificate made at run time (lanjian-server trusts it through SSL_CERT_FILE). It keeps every
// request it receives and answers as the test asks.

const https = require('node:https');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { makeCertificate } = require('./harness');

const CHAT_PATH = '/chat/completions';

// The body of a successful chat completion carrying `content`.
function completion(content) {
  return { choices: [{ index: 0, message: { role: 'assistant', content } }] };
}

function parse(text) {
  try {
    return JSON.parse(text);
  } catch (_) {
    return undefined;
  }
}

// Resolves with the service:
//   url:      its chat-completions address (for lanjian-server --ai-url);
//   cert:     the certificate file to trust;
//   received: every request as { path, headers, text, body (parsed) }, in arrival order;
//   answer:   (request) => { status, body } or a promise of it, body a text or a JSON value;
//             null drops the connection without an answer. Replace it per case.
//   close():  stops it and removes the certificate.
async function startAiServer() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lanjian-ai-'));
  const files = { dir, ...makeCertificate(dir) };
  const ai = {
    url: null,
    cert: files.cert,
    received: [],
    answer: () => ({ status: 200, body: completion('') }),
    close,
  };
  const server = https.createServer({ key: fs.readFileSync(files.key), cert: fs.readFileSync(files.cert) },
    (req, res) => {
      let text = '';
      req.setEncoding('utf8');
      req.on('data', (chunk) => { text += chunk; });
      req.on('end', async () => {
        const request = { path: req.url, headers: req.headers, text, body: parse(text) };
        ai.received.push(request);
        const reply = await ai.answer(request);
        if (!reply) {
          req.socket.destroy();
          return;
        }
        const body = typeof reply.body === 'string' ? reply.body : JSON.stringify(reply.body);
        res.writeHead(reply.status, { 'Content-Type': 'application/json' });
        res.end(body);
      });
    });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  ai.url = 'https://127.0.0.1:' + server.address().port + CHAT_PATH;

  function close() {
    server.closeAllConnections();
    server.close();
    fs.rmSync(files.dir, { recursive: true, force: true });
  }
  return ai;
}

module.exports = { startAiServer, completion, CHAT_PATH };
