// The npm onvif client, driven by test_npm_client.py: connects a Cam to the
// daemon, listens for events, and reports on stdout, one JSON object a line:
// {"connected": ...}, {"event": ...}, {"renew": ...}, {"error": ...}.
// Credentials, when given, come from ONVIF_USER and ONVIF_PASSWORD; with
// ONVIF_CA (a CA certificate file) it speaks https, trusting that CA.
// It exits when its standard input closes.
'use strict';
const { Cam } = require('onvif');

const [host, port, username, password] =
  [process.argv[2], Number(process.argv[3]), process.env.ONVIF_USER, process.env.ONVIF_PASSWORD];
const say = (o) => process.stdout.write(JSON.stringify(o) + '\n');

const secure = process.env.ONVIF_CA
  ? { useSecure: true, secureOpts: { ca: require('fs').readFileSync(process.env.ONVIF_CA) } } : {};

const cam = new Cam(Object.assign({ hostname: host, port: port, path: '/onvif/device_service', timeout: 15000,
                                    username: username, password: password }, secure),
  function (err) {
    if (err) {
      say({ error: 'connect: ' + (err.message || String(err)) });
      return;
    }
    say({ connected: true, events: this.uri && this.uri.events ? this.uri.events.href : null });
    // Every successful pull is followed by a Renew: report each outcome.
    const renew = this.renew.bind(this);
    this.renew = (options, callback) => renew(options, (error, data, xml) => {
      say({ renew: error ? 'error: ' + (error.message || String(error)) : 'ok' });
      callback.call(this, error, data, xml);
    });
    this.on('event', (message) => {
      const m = message.message && message.message.message;
      say({ event: { topic: message.topic && message.topic._, source: m && m.source, data: m && m.data } });
    });
  });
cam.on('eventsError', (err) => say({ error: 'events: ' + (err.message || String(err)) }));
cam.on('warning', (w) => say({ warning: String(w) }));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
