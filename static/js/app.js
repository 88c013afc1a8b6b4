// Pages get no query string from the server, so messages that depend on a
// redirect's query (?error=..., ?success=...) are revealed here.
//
// Markup: a container with data-query-param="NAME" (kept hidden) holding
// children with data-query-value="VALUE"; when the page's query has NAME, the
// container and the child whose value matches are shown. A child with
// data-query-value="*" catches values that no other child names.
(function () {
  "use strict";

  function revealQueryMessages() {
    var params = new URLSearchParams(window.location.search);
    var boxes = document.querySelectorAll("[data-query-param]");
    Array.prototype.forEach.call(boxes, function (box) {
      var value = params.get(box.getAttribute("data-query-param"));
      if (value === null) {
        return;
      }
      var options = box.querySelectorAll("[data-query-value]");
      var match = null;
      var fallback = null;
      Array.prototype.forEach.call(options, function (option) {
        var expected = option.getAttribute("data-query-value");
        if (expected === value) {
          match = option;
        } else if (expected === "*") {
          fallback = option;
        }
      });
      var shown = match || fallback;
      if (shown === null) {
        return;
      }
      shown.hidden = false;
      box.hidden = false;
    });
  }

  // Loaded with defer, so the document is parsed by now.
  revealQueryMessages();
})();
