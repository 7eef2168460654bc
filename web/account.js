'use strict';
// Study record: profile key, loading with its migrations, writing with versions.
