// SMTP server on 127.0.0.1 for the e-mail tests. Settings (environment):
//   PORT           port to listen on
//   TLS_CERT/KEY   PEM files; STARTTLS is offered only when both are given
//   INSECURE_AUTH  "1": AUTH allowed before STARTTLS
//   REFUSE_AUTH    "1": every AUTH is refused
//   REFUSE_REPLY   JSON {code, lines}: every AUTH is refused with this reply (several lines make a
//                  multi-line reply); in a line "{password}" is the password the client sent,
//                  "{base64}" its base64 and "{plain}" the base64 of the PLAIN message
//   NO_AUTH        "1": AUTH is not offered and mail is taken without a login
//   SMTP_USER/PASS the one accepted login
//   MESSAGES       JSON-lines file; one line per accepted message
// Prints "READY <port>" once listening.
import fs from 'node:fs';
import { SMTPServer } from 'smtp-server';
import { simpleParser } from 'mailparser';

const env = process.env;
const tls = env.TLS_CERT && env.TLS_KEY;
const options = {
  logger: false,
  banner: 'kv test smtp',
  authMethods: ['PLAIN', 'LOGIN'],
  allowInsecureAuth: env.INSECURE_AUTH === '1',
  authOptional: env.NO_AUTH === '1',
  disabledCommands: [...(tls ? [] : ['STARTTLS']), ...(env.NO_AUTH === '1' ? ['AUTH'] : [])],
  onAuth(auth, session, callback) {
    if (env.REFUSE_REPLY) {
      const reply = JSON.parse(env.REFUSE_REPLY);
      const password = auth.password ?? '';
      const b64 = (text) => Buffer.from(text, 'utf8').toString('base64');
      const lines = reply.lines.map((line) =>
        line
          .replaceAll('{password}', password)
          .replaceAll('{base64}', b64(password))
          .replaceAll('{plain}', b64(`\0${auth.username}\0${password}`)),
      );
      const err = new Error(lines.join(' '));
      err.responseCode = reply.code;
      if (lines.length > 1) err.message = lines;
      return callback(err);
    }
    if (env.REFUSE_AUTH === '1' || auth.username !== env.SMTP_USER || auth.password !== env.SMTP_PASS) {
      const err = new Error('Authentication credentials invalid');
      err.responseCode = 535;
      return callback(err);
    }
    callback(null, { user: auth.username });
  },
  onData(stream, session, callback) {
    const chunks = [];
    stream.on('data', (c) => chunks.push(c));
    stream.on('end', async () => {
      const raw = Buffer.concat(chunks).toString('utf8');
      let parsed = {};
      try {
        const m = await simpleParser(raw);
        parsed = {
          subject: m.subject ?? null,
          html: typeof m.html === 'string' ? m.html : null,
          text: m.text ?? null,
          from: m.from?.value?.[0] ?? null,
          to: m.to?.value?.[0] ?? null,
          content_type: m.headers.get('content-type')?.value ?? null,
          content_types: collectTypes(m),
          has_reply_to: m.headers.has('reply-to'),
          has_date: m.headers.has('date'),
          message_id: m.messageId ?? null,
          mime_version: m.headers.get('mime-version') ?? null,
        };
      } catch (e) {
        parsed = { parse_error: String(e) };
      }
      const record = {
        mail_from: session.envelope.mailFrom ? session.envelope.mailFrom.address : null,
        rcpt_to: session.envelope.rcptTo.map((r) => r.address),
        user: session.user ?? null,
        tls: !!session.secure,
        raw,
        ...parsed,
      };
      fs.appendFileSync(env.MESSAGES, JSON.stringify(record) + '\n');
      callback();
    });
  },
};
if (tls) {
  options.key = fs.readFileSync(env.TLS_KEY);
  options.cert = fs.readFileSync(env.TLS_CERT);
}

function collectTypes(m) {
  const types = [];
  if (m.html) types.push('text/html');
  if (m.attachments?.length) for (const a of m.attachments) types.push(a.contentType);
  return types;
}

const server = new SMTPServer(options);
server.on('error', (e) => console.error('smtp server error:', e.message));
server.listen(Number(env.PORT), '127.0.0.1', () => console.log(`READY ${env.PORT}`));
process.on('SIGTERM', () => server.close(() => process.exit(0)));
