'use strict';
// Shared view helpers: icons, row buttons, sub-views, feedback.
