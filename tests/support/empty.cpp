// Keeps the test-support library non-empty while no builder exists yet.
