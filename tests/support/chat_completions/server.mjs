// A fake chat-completions service on 127.0.0.1 for the browser tests: records each request's
// headers and exact body, and answers with scripted replies in order, then with the default.
// Node built-ins only.
import http from 'node:http';

// A 200 reply with one choice of this content.
export function completion(content, totalTokens = 42) {
  return {
    status: 200,
    body: JSON.stringify({
      id: 'chatcmpl-e2e',
      choices: [{ index: 0, message: { role: 'assistant', content }, finish_reason: 'stop' }],
      usage: { prompt_tokens: 1, completion_tokens: totalTokens - 1, total_tokens: totalTokens },
    }),
  };
}

export async function startChatCompletions(defaultReply = completion('Dear {{first_name}},')) {
  const requests = [];
  const script = [];
  let fallback = defaultReply;
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      requests.push({ method: req.method, url: req.url, headers: req.headers, body: Buffer.concat(chunks).toString('utf8') });
      const reply = script.length ? script.shift() : fallback;
      res.writeHead(reply.status, { 'Content-Type': reply.contentType ?? 'application/json' });
      res.end(reply.body);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/v1/chat/completions`,
    requests,
    script: (...replies) => script.push(...replies),
    setDefault: (reply) => (fallback = reply),
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
