/*
 * ivyclient.js: talk to the IVYClientHost on this computer from a web page.
 *
 * No build step, no dependencies. Load it with a <script> tag (it defines the global
 * IvyClient and IvyClientError) or require() it where a global fetch exists.
 *
 *   const client = new IvyClient();                 // HTTPS on an https: page, else HTTP
 *   const version = await client.call('getclientversion');
 *   const sig = await client.call('p7sign', {strValueBase64: b64, isDetach: true, isIncludeCert: true});
 *
 * Finding the host: the service listens on fixed loopback ports (HTTP 10086, HTTPS 10087).
 * The client posts "QueryService" there once; the service answers with the URL of the
 * copy that runs in the browser's own login session, and every command goes to that URL.
 * An empty answer (no copy registered for this session) means: use the service itself.
 *
 * Wire format: POST, body "<command>:<JSON parameters>", answer {"value": ...}.
 * Requests are "simple" (text/plain, no custom headers), so the browser sends no preflight;
 * the host answers every request with "Access-Control-Allow-Origin: *", so any page may
 * read the answer.
 */
(function (root, factory) {
  'use strict';
  const api = factory();
  if (typeof module === 'object' && module.exports) {
    module.exports = api;
  } else {
    root.IvyClient = api.IvyClient;
    root.IvyClientError = api.IvyClientError;
  }
})(typeof self !== 'undefined' ? self : this, function () {
  'use strict';

  const DEFAULTS = Object.freeze({
    host: '127.0.0.1',
    httpPort: 10086,
    httpsPort: 10087,
    secure: undefined,      // true: HTTPS, false: HTTP, undefined: follow the page's scheme
    timeoutMs: 15000,       // per request
  });

  // code is one of: 'bad-argument', 'network', 'timeout', 'http-status', 'empty-answer',
  // 'not-json', 'no-value', 'bad-url', 'local-network-blocked' (a page that is not served
  // from this computer failed before any answer: the browser blocks public pages from
  // reaching loopback unless the administrator allows the page's origin).
  class IvyClientError extends Error {
    constructor(code, message, details) {
      super(message);
      this.name = 'IvyClientError';
      this.code = code;
      if (details !== undefined) this.details = details;
    }
  }

  // Only a loopback URL with a port is accepted as the address of a session copy.
  const SESSION_URL = /^(https?):\/\/(127\.0\.0\.1|localhost):(\d{1,5})\/?$/;

  function pageIsSecure() {
    return typeof location !== 'undefined' && location.protocol === 'https:';
  }

  // The page's own origin is on this computer (or there is no page, as under Node).
  function pageIsLoopback() {
    if (typeof location === 'undefined' || !location.hostname) return true;
    const host = location.hostname.replace(/^\[|\]$/g, '');
    return host === 'localhost' || host === '::1' || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(host);
  }

  function checkPort(name, value) {
    if (!Number.isInteger(value) || value < 1 || value > 65535) {
      throw new IvyClientError('bad-argument', `${name} must be a port number, got ${value}`);
    }
  }

  class IvyClient {
    constructor(options = {}) {
      const o = Object.assign({}, DEFAULTS, options);
      checkPort('httpPort', o.httpPort);
      checkPort('httpsPort', o.httpsPort);
      this.host = o.host;
      this.secure = o.secure === undefined ? pageIsSecure() : Boolean(o.secure);
      this.httpPort = o.httpPort;
      this.httpsPort = o.httpsPort;
      this.timeoutMs = o.timeoutMs;
      this.serviceUrl = this.secure
        ? `https://${this.host}:${this.httpsPort}/`
        : `http://${this.host}:${this.httpPort}/`;
      this.endpoint = null;       // URL that commands go to, once known
      this.fromSession = false;   // true when the endpoint is this session's own copy
      this._discovery = null;
    }

    // Posts one raw body and resolves with the answer's text.
    async post(url, body) {
      const controller = typeof AbortController === 'function' ? new AbortController() : null;
      const timer = controller ? setTimeout(() => controller.abort(), this.timeoutMs) : null;
      let response;
      try {
        // A string body is sent as text/plain;charset=UTF-8: a simple request, no preflight.
        response = await fetch(url, {
          method: 'POST',
          body,
          mode: 'cors',
          credentials: 'omit',
          cache: 'no-store',
          signal: controller ? controller.signal : undefined,
        });
        if (!response.ok) {
          throw new IvyClientError('http-status', `${url} answered HTTP ${response.status}`);
        }
        return await response.text();
      } catch (err) {
        if (err instanceof IvyClientError) throw err;
        if (err && err.name === 'AbortError') {
          throw new IvyClientError('timeout', `no answer from ${url} within ${this.timeoutMs} ms`);
        }
        if (!pageIsLoopback()) {
          throw new IvyClientError('local-network-blocked',
            `the browser did not let this page (${location.origin}) reach the host at ${url}: ` +
            'if IVYClientHost is running, ask your administrator to add the page\'s origin ' +
            '("allow_origin = ' + location.origin + '" in IVYClientHost.conf), which also ' +
            `allows it in the browser's LocalNetworkAccessAllowedForUrls policy (${err && err.message})`);
        }
        throw new IvyClientError('network',
          `cannot reach the host at ${url} (is IVYClientHost running?): ${err && err.message}`);
      } finally {
        if (timer !== null) clearTimeout(timer);
      }
    }

    // Asks the service for this session's copy. Resolves with the URL that commands go to.
    // Concurrent callers share one query; a failed query is retried by the next call.
    discover() {
      if (this.endpoint) return Promise.resolve(this.endpoint);
      if (!this._discovery) {
        this._discovery = this._query().finally(() => { this._discovery = null; });
      }
      return this._discovery;
    }

    async _query() {
      const answer = (await this.post(this.serviceUrl, 'QueryService')).trim();
      if (answer === '') {
        this.endpoint = this.serviceUrl;
        this.fromSession = false;
        return this.endpoint;
      }
      const m = SESSION_URL.exec(answer);
      const port = m ? Number(m[3]) : 0;
      if (!m || port < 1 || port > 65535) {
        throw new IvyClientError('bad-url', `the service named an unusable address: ${JSON.stringify(answer)}`);
      }
      this.endpoint = `${m[1]}://${m[2]}:${port}/`;
      this.fromSession = true;
      return this.endpoint;
    }

    // Forgets the endpoint, so that the next call asks the service again (for instance after
    // the session's copy was restarted on other ports).
    reset() {
      this.endpoint = null;
      this.fromSession = false;
    }

    // Runs one command and resolves with its "value". Command names are case-insensitive on
    // the host; they cannot contain a colon. params must be a plain object (or omitted).
    // The certificates the host can sign with (the parsed answer of "getcertlist"): objects
    // with id, subject, issuer, serial, notBefore, notAfter, keyType, keyBits, keyUsage,
    // source, token and certificate (Base64 DER).
    async listCertificates() {
      const text = await this.call('getcertlist');
      if (text === '') return [];
      try {
        return JSON.parse(text);
      } catch (err) {
        throw new IvyClientError('not-json', `the certificate list is not JSON: ${err.message}`, text);
      }
    }

    // The last error of the host's component: {code: "<decimal>", message: "..."}.
    async lastError() {
      const code = await this.call('getlasterror');
      const message = await this.call('getlasterrormessage');
      return {code, message};
    }

    async call(command, params = {}) {
      if (typeof command !== 'string' || command === '' || command.includes(':')) {
        throw new IvyClientError('bad-argument', `not a command name: ${JSON.stringify(command)}`);
      }
      if (params === null || typeof params !== 'object' || Array.isArray(params)) {
        throw new IvyClientError('bad-argument', 'command parameters must be an object');
      }
      const url = await this.discover();
      const text = await this.post(url, `${command}:${JSON.stringify(params)}`);
      if (text.trim() === '') {
        throw new IvyClientError('empty-answer', `${command}: the host sent an empty answer`);
      }
      let answer;
      try {
        answer = JSON.parse(text);
      } catch (err) {
        throw new IvyClientError('not-json', `${command}: the answer is not JSON: ${text.slice(0, 200)}`, text);
      }
      if (answer === null || typeof answer !== 'object' || !Object.prototype.hasOwnProperty.call(answer, 'value')) {
        // "null": the host does not know the command, or could not read its parameters.
        throw new IvyClientError('no-value',
          `${command}: the host answered without a value (unknown command or unusable parameters)`, text);
      }
      return answer.value;
    }
  }

  return { IvyClient, IvyClientError, DEFAULTS };
});
