#!/usr/bin/env bash
echo build-firmware: not yet
