// The page's half of command calls: `window.deskview.invoke` hands each
// call to the isolated world and waits for its reply. It cannot reach the
// native handler itself, so a page cannot forge the frame address that the
// isolated half adds.
//
// Calls and replies go over a message port of this closure's own, not over
// events on the window: any page script can dispatch those, and so could
// settle other scripts' calls with answers of its own; and document.open()
// (also document.write() on a finished document) erases every listener of
// the window and the document, in both worlds, while this window, its
// pending calls and `window.deskview` stay.
(function () {
  // The engine runs this again after document.open(), in the same window:
  // the bridge of the first run, whose port outlives the old document,
  // goes on answering.
  if (window.deskview) return;
  var pending = new Map();
  var next = 1;
  var channel = new MessageChannel();
  var port = channel.port1;
  port.onmessage = function (event) {
    var reply;
    try { reply = JSON.parse(event.data); } catch (e) { return; }
    var waiter = pending.get(reply.id);
    if (!waiter) return;
    pending.delete(reply.id);
    if (reply.ok) waiter.resolve(reply.value); else waiter.reject(reply.value);
  };

  // Hands the other end to the isolated half, which takes it by cancelling
  // the event. The engine runs the two halves in either order, both before
  // any script of the page: whichever comes second completes the hand-over,
  // and once it is done nothing offers this end again, so no page script
  // ever holds it.
  function offer() {
    return !window.dispatchEvent(new MessageEvent('deskview:connect', {
      ports: [channel.port2], cancelable: true }));
  }
  if (!offer()) {
    window.addEventListener('deskview:ready', function ready() {
      if (!offer()) return;
      window.removeEventListener('deskview:ready', ready);
    });
  }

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
      port.postMessage(message);
    });
  }
  Object.defineProperty(window, 'deskview', {
    value: Object.freeze({ invoke: invoke }), writable: false, configurable: false
  });
})();
