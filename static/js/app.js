// Shared by every page. Pages get no query string from the server, so messages
// that depend on a redirect's query (?error=..., ?success=...) are revealed
// here, and so are confirmations after a redirect and copy buttons.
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

  // A confirmation for the page after a redirect (registered, signed out): set in session storage by the
  // page that sent the request, shown once by the next page if it has an element
  // data-flash="KIND" (kept hidden). A flash with `from` counts only when the page was reached from that
  // path; `fill` puts values into the page's empty fields of those names.
  var flashKey = "doorstep.flash";
  var flashMaxAgeMs = 60 * 1000;

  function setFlash(flash) {
    try {
      flash.at = Date.now();
      sessionStorage.setItem(flashKey, JSON.stringify(flash));
    } catch (e) {
      // Without storage there is simply no confirmation.
    }
  }

  function showFlash() {
    var flash = null;
    try {
      flash = JSON.parse(sessionStorage.getItem(flashKey) || "null");
      sessionStorage.removeItem(flashKey);
    } catch (e) {
      return;
    }
    if (!flash || Date.now() - flash.at > flashMaxAgeMs) {
      return;
    }
    if (flash.from) {
      var referrer = "";
      try {
        referrer = new URL(document.referrer).pathname;
      } catch (e) {
        return;
      }
      if (referrer !== flash.from) {
        return;
      }
    }
    var box = document.querySelector('[data-flash="' + flash.kind + '"]');
    if (box === null) {
      return;
    }
    box.hidden = false;
    var fill = flash.fill || {};
    Object.keys(fill).forEach(function (name) {
      var field = document.querySelector('input[name="' + name + '"]');
      if (field !== null && field.value === "" && fill[name]) {
        field.value = fill[name];
        var next = field.form && field.form.querySelector("input[type=password]");
        if (next) {
          next.focus();
        }
      }
    });
  }

  function rememberSignOut() {
    var links = document.querySelectorAll('a[href="/logout"]');
    Array.prototype.forEach.call(links, function (link) {
      link.addEventListener("click", function () {
        setFlash({ kind: "signed-out" });
      });
    });
  }

  // Buttons data-copy="ID" (kept hidden) copy the text of element ID; an element data-copy-status="ID"
  // says that it worked.
  function copyButtons() {
    var buttons = document.querySelectorAll("button[data-copy]");
    Array.prototype.forEach.call(buttons, function (button) {
      var source = document.getElementById(button.getAttribute("data-copy"));
      if (source === null) {
        return;
      }
      var status = document.querySelector('[data-copy-status="' + source.id + '"]');
      var report = function (text) {
        if (status !== null) {
          status.textContent = text;
        }
      };
      var fallback = function () {
        // Outside a secure context there is no clipboard API: select the text and copy the selection.
        var range = document.createRange();
        range.selectNodeContents(source);
        var selection = window.getSelection();
        selection.removeAllRanges();
        selection.addRange(range);
        var copied = false;
        try {
          copied = document.execCommand("copy");
        } catch (e) {
          copied = false;
        }
        report(copied ? "Copied." : "Selected: press Ctrl+C (or long-press and Copy) to copy.");
      };
      button.addEventListener("click", function () {
        var text = source.textContent.trim();
        if (navigator.clipboard && window.isSecureContext) {
          navigator.clipboard.writeText(text).then(function () {
            report("Copied.");
          }, fallback);
        } else {
          fallback();
        }
      });
      button.hidden = false;
    });
  }

  // Loaded with defer, so the document is parsed by now.
  revealQueryMessages();
  showFlash();
  rememberSignOut();
  copyButtons();
})();
