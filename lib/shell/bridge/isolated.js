// The isolated world's half: the only script that can reach the native
// message handler. It adds the address of its own frame, which page scripts
// cannot change, and passes the shell's reply back as a DOM event.
(function () {
  var handler = window.webkit.messageHandlers.deskview;
  window.addEventListener('deskview:invoke', function (event) {
    var call;
    try { call = JSON.parse(event.detail); } catch (e) { return; }
    var send = function (ok, value) {
      window.dispatchEvent(new CustomEvent('deskview:reply', {
        detail: JSON.stringify({ id: call.id, ok: ok, value: value }) }));
    };
    handler.postMessage(JSON.stringify({
      url: window.location.href, command: String(call.command), args: call.args
    })).then(function (text) {
      var reply = JSON.parse(text);
      send(reply.ok, reply.value);
    }, function (error) { send(false, String(error)); });
  });
})();
