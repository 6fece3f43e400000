// The isolated world's half: the only script that can reach the native
// message handler. It adds the address of its own frame, which page scripts
// cannot change, and answers each call on the message port it came by.
//
// It serves every port offered to it. The first is the page's half's, whose
// other end no page script can reach; a page script that offers a port of
// its own can ask no more by it than by window.deskview.invoke, and the
// replies to its calls go back on its own port alone. Ports stay served when
// document.open() erases the window's listeners; the engine then runs this
// script again, and the page's half keeps the port it has.
(function () {
  var handler = window.webkit.messageHandlers.deskview;
  function serve(port) {
    port.onmessage = function (event) {
      var call;
      try { call = JSON.parse(event.data); } catch (e) { return; }
      var send = function (ok, value) {
        port.postMessage(JSON.stringify({ id: call.id, ok: ok, value: value }));
      };
      handler.postMessage(JSON.stringify({
        url: window.location.href, command: String(call.command), args: call.args
      })).then(function (text) {
        var reply = JSON.parse(text);
        send(reply.ok, reply.value);
      }, function (error) { send(false, String(error)); });
    };
  }
  window.addEventListener('deskview:connect', function (event) {
    if (!event.ports || event.ports.length !== 1) return;
    event.preventDefault();
    serve(event.ports[0]);
  });
  // For the page's half, when it ran first and found no one to take its port.
  window.dispatchEvent(new Event('deskview:ready'));
})();
