// The page's half of command calls: `window.deskview.invoke` hands each
// call to the isolated world by a DOM event and waits for its reply event.
// It cannot reach the native handler itself, so a page cannot forge the
// frame address that the isolated half adds.
(function () {
  if (window.deskview) return;
  var pending = new Map();
  var next = 1;
  window.addEventListener('deskview:reply', function (event) {
    var reply;
    try { reply = JSON.parse(event.detail); } catch (e) { return; }
    var waiter = pending.get(reply.id);
    if (!waiter) return;
    pending.delete(reply.id);
    if (reply.ok) waiter.resolve(reply.value); else waiter.reject(reply.value);
  });
  function invoke(command, args) {
    return new Promise(function (resolve, reject) {
      var id = next++;
      pending.set(id, { resolve: resolve, reject: reject });
      var message;
      try {
        message = JSON.stringify({ id: id, command: String(command),
                                   args: args === undefined ? null : args });
      } catch (e) {
        pending.delete(id);
        reject(String(e));
        return;
      }
      window.dispatchEvent(new CustomEvent('deskview:invoke', { detail: message }));
    });
  }
  Object.defineProperty(window, 'deskview', {
    value: Object.freeze({ invoke: invoke }), writable: false, configurable: false
  });
})();
