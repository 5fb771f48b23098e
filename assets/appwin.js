// The settings and update windows' script.
(function () {
  'use strict';
  document.documentElement.dataset.ready = '1';
})();
