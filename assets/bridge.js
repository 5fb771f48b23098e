// The page side of the bridge: texts wait in a queue until the web view's message
// channel exists, then go out in order.
(function () {
  var queue = [];
  var retries = 0;
  var waiting = false;
  function flush() {
    waiting = false;
    if (window.ipc && typeof window.ipc.postMessage === 'function') {
      while (queue.length) window.ipc.postMessage(queue.shift());
      return;
    }
    retries += 1;
    if (retries < 400) {
      waiting = true;
      setTimeout(flush, 25);
    }
  }
  window.quorHostKind = 'desktop';
  window.quorHostPost = function (text) {
    queue.push(String(text));
    if (!waiting) flush();
  };
})();
