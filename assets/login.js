// The gateway's login page after a failed sign-in: the focus goes to its first field, as the
// autofocus attribute would do where the browser allows it, which it does not in a frame of
// another origin.
(function () {
  'use strict';
  var retry = new URLSearchParams(window.location.search).get('retry');
  var field = document.querySelector('input[name=nick]');
  if (retry && field) field.focus();
})();
