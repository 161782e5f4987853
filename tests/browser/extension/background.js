// The browser tests' extension. At start it reads config.json, which the test puts beside this
// file ({"port": the test's server on 127.0.0.1, "requests": [{"host": a host name, "message": a
// request}, ...]}), sends each message to its native host through the browser's native messaging,
// one after another, and posts each outcome to the test: {"index": i, "answer": the host's answer}
// or {"index": i, "error": the browser's error text}.
const api = globalThis.browser ?? globalThis.chrome;

async function run() {
  const config = await (await fetch(api.runtime.getURL("config.json"))).json();
  for (const [index, {host, message}] of config.requests.entries()) {
    let outcome;
    try {
      outcome = {index, answer: await api.runtime.sendNativeMessage(host, message)};
    } catch (error) {
      outcome = {index, error: String(error?.message ?? error)};
    }
    await fetch(`http://127.0.0.1:${config.port}/echo`, {method: "POST", body: JSON.stringify(outcome)});
  }
}

run();
