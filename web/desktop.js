'use strict';
// Desktop bridges and the study keys.
