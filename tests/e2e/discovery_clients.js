// Two independent ONVIF clients probe for devices, as the discovery tests
// ask: the npm onvif package's Discovery.probe and node-onvif's startProbe.
// Prints one JSON object: {"onvif": [xaddr...], "node_onvif": [xaddr...]},
// each the device service addresses the client found.
'use strict';
const { Discovery } = require('onvif');
const nodeOnvif = require('node-onvif');

const found = { onvif: [], node_onvif: [] };

function probeOnvif() {
  return new Promise((resolve) => {
    Discovery.probe({ timeout: 3000, resolve: false }, (err, cams) => {
      if (!err && cams)
        for (const c of cams) {
          const x = c.probeMatches && c.probeMatches.probeMatch && c.probeMatches.probeMatch.XAddrs;
          found.onvif.push(String(x || ''));
        }
      resolve();
    });
  });
}

function probeNodeOnvif() {
  return nodeOnvif.startProbe().then((devices) => {
    for (const d of devices) found.node_onvif.push(...(d.xaddrs || []));
  }).catch(() => {});
}

probeOnvif().then(probeNodeOnvif).then(() => {
  process.stdout.write(JSON.stringify(found) + '\n');
  process.exit(0);
});
